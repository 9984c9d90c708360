#include "common/FirefoxCookies.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/ResolveUrlClass.h"
#include "support/BrowserStore.h"
#include "support/MemoryUse.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using test::BrowserStore;
using test::nowSeconds;
using test::TempFolder;
using test::WriteFile;

TEST(FirefoxCookies, SendsWhatTheBrowserWouldSendForTheAddress) {
    TempFolder dir;
    const fs::path profile = dir / "p";
    BrowserStore store(profile);
    store.Add("files.example.org", "/", "host", "1");
    store.Add(".example.org", "/", "domain", "2");
    store.Add("other.org", "/", "other", "3");
    store.Add("files.example.org", "/dl/", "deep", "4");
    store.Add("files.example.org", "/dl", "prefix", "5");
    store.Add("files.example.org", "/dlx", "sibling", "6");
    store.Add("files.example.org", "/", "secure", "7", true);
    store.Add("files.example.org", "/", "old", "8", false, nowSeconds() - 10);
    store.Add("files.example.org", "/", "oldms", "9", false, (nowSeconds() - 10) * 1000);
    store.Add("files.example.org", "/", "newms", "10", false, (nowSeconds() + 3600) * 1000);
    store.Add("files.example.org", "/", "split", "a\r\nX-Injected: 1");
    store.Add("xample.org", "/", "suffix", "11");

    struct Case {
        const char* url;
        const char* cookies;
    } cases[] = {
        {"http://files.example.org/dl/f.bin", "deep=4; prefix=5; host=1; domain=2; newms=10"},
        {"https://files.example.org/f.bin", "host=1; domain=2; secure=7; newms=10"},
        {"http://FILES.example.org/dlx/f", "sibling=6; host=1; domain=2; newms=10"},
        {"http://example.org/", "domain=2"},
        {"http://deeper.files.example.org/", "domain=2"},
        {"http://nothing.test/", ""},
        {"not an address", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadFirefoxCookies(profile.string(), c.url), c.cookies) << c.url;
    EXPECT_EQ(ReadFirefoxCookies((dir / "missing").string(), "http://files.example.org/"), "");
}

TEST(FirefoxCookies, ReadsWhatIsStillInTheLogAndLeavesTheBrowsersFileAlone) {
    TempFolder dir;
    const fs::path profile = dir / "p";
    BrowserStore store(profile);
    store.Add("files.example.org", "/", "fresh", "1");  // only in cookies.sqlite-wal: no checkpoint yet
    struct stat before {};
    ASSERT_EQ(stat((profile / "cookies.sqlite").c_str(), &before), 0);

    EXPECT_EQ(ReadFirefoxCookies(profile.string(), "http://files.example.org/"), "fresh=1");

    struct stat after {};
    ASSERT_EQ(stat((profile / "cookies.sqlite").c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    store.exec("BEGIN EXCLUSIVE; DELETE FROM moz_cookies; COMMIT;");  // the browser can still write
    EXPECT_EQ(ReadFirefoxCookies(profile.string(), "http://files.example.org/"), "");
}

uint32_t readBE32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void writeBE32(unsigned char* p, uint32_t v) {
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}

// The log's running checksum over `n` bytes (a multiple of 8), in the word order its magic names.
void logChecksum(bool bigEndian, const unsigned char* data, size_t n, uint32_t& s0, uint32_t& s1) {
    const auto word = [&](const unsigned char* p) {
        return bigEndian ? readBE32(p)
                         : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    for (size_t i = 0; i < n; i += 8) {
        s0 += word(data + i) + s1;
        s1 += word(data + i + 4) + s0;
    }
}

// Rewrites the write-ahead log so that its last commit says the database holds `bytes`, with every
// checksum made anew: a log that any reader takes as valid, claiming any size.
void claimInLog(const fs::path& wal, uint64_t bytes) {
    std::ifstream in(wal, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    in.close();
    ASSERT_GT(log.size(), 32u);
    auto* data = reinterpret_cast<unsigned char*>(log.data());
    const bool bigEndian = readBE32(data) & 1;
    const uint32_t pageSize = readBE32(data + 8);
    const size_t frameSize = 24 + pageSize;
    const size_t frames = (log.size() - 32) / frameSize;
    size_t lastCommit = frames;
    for (size_t i = 0; i < frames; ++i)
        if (readBE32(data + 32 + i * frameSize + 4) != 0) lastCommit = i;
    ASSERT_LT(lastCommit, frames);
    writeBE32(data + 32 + lastCommit * frameSize + 4, uint32_t(bytes / pageSize));
    // Without a size of its own in the first page's header, a reader takes the log's.
    for (size_t i = 0; i < frames; ++i)
        if (readBE32(data + 32 + i * frameSize) == 1) writeBE32(data + 32 + i * frameSize + 24 + 28, 0);
    uint32_t s0 = readBE32(data + 24), s1 = readBE32(data + 28);
    for (size_t i = 0; i < frames; ++i) {
        unsigned char* frame = data + 32 + i * frameSize;
        logChecksum(bigEndian, frame, 8, s0, s1);
        logChecksum(bigEndian, frame + 24, pageSize, s0, s1);
        writeBE32(frame + 16, s0);
        writeBE32(frame + 20, s1);
    }
    std::ofstream(wal, std::ios::binary | std::ios::trunc) << log;
}

// A store of a few kilobytes that makes a database of gigabytes, or a schema of tens of thousands of
// tables, costs no more than the read's limits: it is skipped, and the download goes on without it.
TEST(FirefoxCookies, AStoreBeyondTheReadsLimitsIsSkippedWithinThem) {
    using namespace std::chrono_literals;
    TempFolder dir;
    const fs::path small = dir / "small", huge = dir / "huge";
    BrowserStore smallStore(small), hugeStore(huge);
    smallStore.Add("files.example.org", "/", "n", "v");
    hugeStore.Add("files.example.org", "/", "n", "v");
    // The crafted log is valid: a claim within the limit reads as before.
    claimInLog(small / "cookies.sqlite-wal", 1 << 20);
    EXPECT_EQ(ReadFirefoxCookies(small.string(), "http://files.example.org/"), "n=v");

    claimInLog(huge / "cookies.sqlite-wal", 1900ull << 20);  // under the allocator's own 2 GiB cap
    ASSERT_LT(fs::file_size(huge / "cookies.sqlite-wal") + fs::file_size(huge / "cookies.sqlite"), 1u << 20);
    ASSERT_TRUE(test::ResetPeakResident());
    const int64_t resident = test::ResidentBytes();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadFirefoxCookies(huge.string(), "http://files.example.org/"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // minutes before, on a quiet machine
    EXPECT_LT(test::PeakResidentBytes() - resident, int64_t(256) << 20);  // gigabytes before

    // Tens of thousands of tables take a schema reader far past the limit; written straight into the
    // schema, as a crafted file would hold them.
    const fs::path tables = dir / "tables";
    fs::create_directories(tables);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((tables / "cookies.sqlite").c_str(), &db), SQLITE_OK);
        std::string sql =
            "CREATE TABLE moz_cookies (host TEXT, path TEXT, name TEXT, value TEXT, isSecure INTEGER,"
            " expiry INTEGER); INSERT INTO moz_cookies VALUES ('files.example.org', '/', 'n', 'v', 0, "
            "4102444800);"
            "PRAGMA writable_schema=ON; BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80000)"
            " INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql)"
            " SELECT 'table', 't' || i, 't' || i, 2, 'CREATE TABLE t' || i || '(a)' FROM n; COMMIT;";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadFirefoxCookies(tables.string(), "http://files.example.org/", 200ms), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // about half a minute before

    // The source passes over a store it skipped only while its files stay as they were.
    const TCookieSource source = FirefoxCookieSource(huge.string());
    EXPECT_EQ(source("http://files.example.org/"), "");
    EXPECT_EQ(source("http://files.example.org/"), "");
    hugeStore.Add("files.example.org", "/", "m", "w");
    claimInLog(huge / "cookies.sqlite-wal", 1 << 20);  // the chain made anew, a size within the limit
    EXPECT_EQ(source("http://files.example.org/"), "n=v; m=w");
}

// Points the temporary folder at the test's own for as long as it lives.
class TTemporaryFolder {
public:
    explicit TTemporaryFolder(const fs::path& folder) {
        if (const char* old = getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TTemporaryFolder() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(FirefoxCookies, ACraftedStoreIsNotRunAndLeavesNoCopyBehind) {
    TempFolder dir;
    const fs::path temporary = dir / "tmp";
    fs::create_directories(temporary);
    const TTemporaryFolder redirected(temporary);
    const std::string columns =
        "'files.example.org' AS host, '/' AS path, 'n' AS name, 'v' AS value, "
        "0 AS isSecure, 4102444800 AS expiry";
    const std::string crafted[] = {
        // A view that never ends.
        "CREATE VIEW moz_cookies AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT " +
            columns + " FROM r",
        "CREATE VIEW MOZ_COOKIES AS SELECT " + columns,
        "CREATE VIRTUAL TABLE moz_cookies USING fts4(host, path, name, value, isSecure, expiry);"
        "INSERT INTO moz_cookies VALUES ('files.example.org', '/', 'n', 'v', 0, 4102444800)",
        "CREATE TABLE other (x); CREATE VIEW moz_cookies AS SELECT " + columns + " FROM other",
        // Generated columns run their expression for every row read, out of the time limit's reach.
        "CREATE TABLE moz_cookies (host TEXT, path TEXT, name TEXT, value TEXT AS ('v'), isSecure INTEGER,"
        " expiry INTEGER); INSERT INTO moz_cookies (host, path, name, isSecure, expiry)"
        " VALUES ('files.example.org', '/', 'n', 0, 4102444800)",
        "CREATE TABLE moz_cookies (host TEXT, path TEXT, name TEXT, value TEXT, isSecure INTEGER,"
        " expiry INTEGER, slow TEXT AS (like('%a%a%a%a%a%a%b', value)) STORED);"
        " INSERT INTO moz_cookies (host, path, name, value, isSecure, expiry)"
        " VALUES ('files.example.org', '/', 'n', 'v', 0, 4102444800)",
    };
    for (const std::string& schema : crafted) {
        SCOPED_TRACE(schema);
        const fs::path profile = dir / "crafted";
        fs::remove_all(profile);
        fs::create_directories(profile);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((profile / "cookies.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        EXPECT_EQ(ReadFirefoxCookies(profile.string(), "http://files.example.org/"), "");
        EXPECT_TRUE(fs::is_empty(temporary));
    }

    // The same reads from a plain table, past their time limit, and from a store that is no database.
    BrowserStore store(dir / "p");
    store.exec("BEGIN");
    for (int i = 0; i < 3000; ++i)
        store.Add("files.example.org", "/", "c" + std::to_string(i), "v");
    store.exec("COMMIT");
    EXPECT_NE(ReadFirefoxCookies((dir / "p").string(), "http://files.example.org/"), "");
    EXPECT_EQ(
        ReadFirefoxCookies((dir / "p").string(), "http://files.example.org/", std::chrono::milliseconds(0)),
        "");
    WriteFile(dir / "junk" / "cookies.sqlite", std::string(8192, 'x'));
    EXPECT_EQ(ReadFirefoxCookies((dir / "junk").string(), "http://files.example.org/"), "");
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST(FirefoxCookies, FindsTheDefaultProfile) {
    TempFolder dir;
    struct Case {
        const char* ini;
        std::string profile;
    } cases[] = {
        {"[Profile1]\nName=other\nIsRelative=1\nPath=b.other\n\n[Profile0]\nName=default-release\nIsRelative="
         "1\n"
         "Path=a.default-release\nDefault=1\n\n[Install4F96D1932A9F858E]\nDefault=c.install\nLocked=1\n",
         (dir / "c.install").string()},
        {"[Profile1]\nIsRelative=1\nPath=b.other\n\n[Profile0]\nIsRelative=1\nPath=a.default\nDefault=1\n",
         (dir / "a.default").string()},
        {"[General]\nStartWithLastProfile=1\n\n[Profile0]\nIsRelative=0\nPath=/srv/profiles/mine\n",
         "/srv/profiles/mine"},
        {"[Profile0]\nPath=a\n\n[Profile1]\nPath=b\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "profiles.ini", c.ini);
        EXPECT_EQ(DefaultFirefoxProfile(dir.path().string()), c.profile) << c.ini;
    }
    EXPECT_EQ(DefaultFirefoxProfile(""), "");
}

TEST(FirefoxCookies, TheResolverSendsTheBrowsersCookieAndAnEmptySettingNone) {
    TempFolder dir;
    BrowserStore store(dir / "p");
    store.Add("127.0.0.1", "/", "session", "s3cr3t");
    test::ScriptedServer server([](int fd) {
        const std::string head = test::ScriptedServer::ReadHead(fd);
        test::ScriptedServer::SendAll(fd, head.find("\r\nCookie: session=s3cr3t") != std::string::npos
                                              ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"
                                              : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    const auto probe = [&] {
        auto r = std::make_unique<TResolveUrl>("", server.Url("/f.bin"));
        r->Start();
        r->WaitFor();
        return r->State();
    };
    SetCookieSource(FirefoxCookieSource((dir / "p").string()));
    EXPECT_EQ(probe(), TResolveUrl::rsResolved);
    SetCookieSource(FirefoxCookieSource(""));
    EXPECT_NE(probe(), TResolveUrl::rsResolved);
    SetCookieSource(nullptr);
}

}  // namespace
}  // namespace sorrel
