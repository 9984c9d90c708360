#include "common/FirefoxCookies.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/DebugLog.h"
#include "platform/Text.h"

namespace sorrel {
namespace fs = std::filesystem;
namespace {

// One section of profiles.ini.
struct TSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::string Get(const std::string& key) const {
        for (const auto& [k, v] : values)
            if (k == key) return v;
        return {};
    }
};

std::vector<TSection> readIni(const fs::path& file) {
    std::vector<TSection> sections;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = TrimBlanks(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            sections.push_back({line.substr(1, line.size() - 2), {}});
        } else if (const size_t eq = line.find('='); eq != std::string::npos && !sections.empty()) {
            sections.back().values.emplace_back(TrimBlanks(line.substr(0, eq)),
                                                TrimBlanks(line.substr(eq + 1)));
        }
    }
    return sections;
}

// A private folder for the copy, removed with everything in it.
class TPrivateDir {
public:
    TPrivateDir() {
        std::string pattern = (fs::temp_directory_path() / "sorrel-cookies-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TPrivateDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TPrivateDir(const TPrivateDir&) = delete;
    TPrivateDir& operator=(const TPrivateDir&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct TCookie {
    std::string path, name, value;
};

// Cookie names and values go into a request header: anything that could end or split it is refused.
bool headerSafe(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ';'; });
}

bool domainMatches(const std::string& cookieHost, const std::string& host) {
    if (cookieHost.empty()) return false;
    if (cookieHost[0] != '.') return cookieHost == host;
    const std::string domain = cookieHost.substr(1);
    return host == domain || (host.size() > cookieHost.size() && host.ends_with(cookieHost));
}

// RFC 6265 5.1.4.
bool pathMatches(const std::string& cookiePath, const std::string& path) {
    if (cookiePath.empty() || cookiePath == path) return true;
    if (!path.starts_with(cookiePath)) return false;
    return cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

// Older stores keep the expiry in seconds, newer ones in milliseconds.
bool expired(int64_t expiry, int64_t nowSeconds) {
    const int64_t seconds = expiry > 100000000000LL ? expiry / 1000 : expiry;
    return seconds <= nowSeconds;
}

}  // namespace

std::string UserFirefoxHome() {
    const char* home = getenv("HOME");
    return home && *home ? (fs::path(home) / ".mozilla" / "firefox").string() : std::string();
}

std::string DefaultFirefoxProfile(const std::string& firefoxHome) {
    if (firefoxHome.empty()) return {};
    const fs::path home(firefoxHome);
    const std::vector<TSection> sections = readIni(home / "profiles.ini");
    const auto resolve = [&](const std::string& path, bool relative) {
        return (relative ? home / path : fs::path(path)).string();
    };
    for (const TSection& s : sections)
        if (s.name.starts_with("Install") && !s.Get("Default").empty())
            return resolve(s.Get("Default"), true);
    const TSection* only = nullptr;
    int profiles = 0;
    for (const TSection& s : sections) {
        if (!s.name.starts_with("Profile") || s.Get("Path").empty()) continue;
        ++profiles;
        only = &s;
        if (s.Get("Default") == "1") return resolve(s.Get("Path"), s.Get("IsRelative") != "0");
    }
    return profiles == 1 ? resolve(only->Get("Path"), only->Get("IsRelative") != "0") : std::string();
}

namespace {

using TDatabase = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using TCookieStatement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

TCookieStatement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) raw = nullptr;
    return TCookieStatement(raw, &sqlite3_finalize);
}

using TClock = std::chrono::steady_clock;
using TImage = std::unique_ptr<unsigned char, decltype(&sqlite3_free)>;

// Every statement on the connection, the schema's reading included, stops once the deadline passes.
void stopAt(sqlite3* db, TClock::time_point* deadline) {
    sqlite3_progress_handler(
        db, 100, [](void* until) { return TClock::now() > *static_cast<TClock::time_point*>(until) ? 1 : 0; },
        deadline);
}

void skipped(const fs::path& store, const std::string& why) {
    OutputDebugString("[Sorrel] Cookie store skipped, " + why + ": " + store.string());
}

// The store with what its log holds, as one database image in memory; the private copy it is read
// through is gone when this returns. Empty when the store cannot be read; `overLimit` is set when it
// was not read because it is larger than kMaxCookieStoreBytes, as files or as the database they make
// (a log can claim any size), or the deadline passed.
TImage storeImage(const fs::path& store, sqlite3_int64& size, TClock::time_point& deadline, bool& overLimit) {
    TImage none(nullptr, &sqlite3_free);
    std::error_code error;
    const fs::path wal = store.string() + "-wal";
    const uint64_t walSize = fs::is_regular_file(wal, error) ? fs::file_size(wal, error) : 0;
    const uint64_t storeSize = fs::file_size(store, error);
    if (error) return none;
    if (storeSize + walSize > kMaxCookieStoreBytes) {
        overLimit = true;
        skipped(store, "its files are too large");
        return none;
    }

    TPrivateDir copy;
    if (copy.Path().empty()) return none;
    const fs::path copied = copy.Path() / "cookies.sqlite";
    if (!fs::copy_file(store, copied, error)) return none;
    // The write-ahead log holds what the browser has not yet moved into the file.
    if (walSize > 0) fs::copy_file(wal, copied.string() + "-wal", error);

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(copied.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    TDatabase db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) return none;
    stopAt(db.get(), &deadline);
    // The size the image would have, without making it: the schema is read here, under the deadline.
    sqlite3_int64 claimed = -1;
    sqlite3_serialize(db.get(), "main", &claimed, SQLITE_SERIALIZE_NOCOPY);
    if (TClock::now() > deadline) {
        overLimit = true;
        skipped(store, "not read within the time limit");
        return none;
    }
    if (claimed < 0) return none;
    if (static_cast<uint64_t>(claimed) > kMaxCookieStoreBytes) {
        overLimit = true;
        skipped(store, "its database would take " + std::to_string(claimed) + " bytes");
        return none;
    }
    // Reads pages only (through the log); nothing in the store's schema runs.
    TImage image(sqlite3_serialize(db.get(), "main", &size, 0), &sqlite3_free);
    // A database in memory has no log: the header's write and read versions (bytes 18 and 19) say
    // "rollback journal", or the image would not open.
    if (image && size >= 100) image.get()[18] = image.get()[19] = 1;
    return image;
}

// True when moz_cookies is an ordinary table (not a view, not a virtual table) of stored columns only.
bool plainCookieTable(sqlite3* db) {
    TCookieStatement statement =
        prepare(db, "SELECT type, sql FROM sqlite_master WHERE name = 'moz_cookies' COLLATE NOCASE");
    if (!statement) return false;
    int rows = 0;
    bool plain = false;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        plain = type && std::string_view(type) == "table" && sql &&
                !AsciiLower(TrimBlanks(sql)).starts_with("create virtual");
        ++rows;
    }
    if (rows != 1 || !plain) return false;
    // Only stored columns: a generated column's expression would run for every row read, beyond the
    // reach of the read's time limit (one call of a slow function is one step of the query).
    TCookieStatement columns = prepare(db, "SELECT hidden FROM pragma_table_xinfo('moz_cookies')");
    if (!columns) return false;
    int step = SQLITE_ROW;
    int count = 0;
    while ((step = sqlite3_step(columns.get())) == SQLITE_ROW) {
        if (sqlite3_column_int(columns.get(), 0) != 0) return false;
        ++count;
    }
    return step == SQLITE_DONE && count > 0;
}

// The cookies as ReadFirefoxCookies gives them; `overLimit` is set when the store was skipped for its
// size or the time limit, so a caller can pass it over until it changes.
std::string readCookies(const std::string& profileDir, const std::string& url,
                        std::chrono::milliseconds timeLimit, bool& overLimit) {
    // The limit holds for the whole read, the copy included.
    auto deadline = TClock::now() + timeLimit;
    const TUrlCrack address(url);
    if (profileDir.empty() || address.Host.empty()) return {};
    const fs::path store = fs::path(profileDir) / "cookies.sqlite";
    std::error_code error;
    if (!fs::is_regular_file(store, error)) return {};

    sqlite3_int64 imageSize = 0;
    auto image = storeImage(store, imageSize, deadline, overLimit);
    if (!image) return {};
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    TDatabase db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) return {};
    // From here on the database owns the image.
    if (sqlite3_deserialize(db.get(), "main", image.release(), imageSize, imageSize,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
        return {};
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kMaxCookieValueBytes);
    stopAt(db.get(), &deadline);
    const auto late = [&] {
        if (TClock::now() <= deadline) return false;
        overLimit = true;
        skipped(store, "not read within the time limit");
        return true;
    };
    if (!plainCookieTable(db.get())) {
        late();
        return {};
    }
    TCookieStatement statement =
        prepare(db.get(), "SELECT host, path, name, value, isSecure, expiry FROM moz_cookies");
    if (!statement) return {};

    const std::string host = AsciiLower(address.Host);
    const std::string path = address.Path.empty() ? "/" : address.Path;
    const bool secure = address.SchemeName == "https";
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto text = [&](int column) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
        return p ? std::string(p) : std::string();
    };
    std::vector<TCookie> found;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (!domainMatches(AsciiLower(text(0)), host) || !pathMatches(text(1), path)) continue;
        if (sqlite3_column_int(statement.get(), 4) != 0 && !secure) continue;
        if (expired(sqlite3_column_int64(statement.get(), 5), now)) continue;
        TCookie cookie{text(1), text(2), text(3)};
        if (cookie.name.empty() || !headerSafe(cookie.name) || !headerSafe(cookie.value)) continue;
        found.push_back(std::move(cookie));
    }
    // Stopped by the time limit, a value too long, or a damaged page: the store is not read.
    if (step != SQLITE_DONE) {
        late();
        return {};
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const TCookie& a, const TCookie& b) { return a.path.size() > b.path.size(); });
    std::string out;
    for (const TCookie& c : found) {
        if (!out.empty()) out += "; ";
        out += c.name + "=" + c.value;
    }
    return out;
}

// What tells one state of a store's files from another.
struct TStoreState {
    std::string profile;
    std::array<int64_t, 4> stamps{};  // sizes and change times of the store and its log
    bool operator==(const TStoreState&) const = default;
};

TStoreState storeState(const std::string& profileDir) {
    TStoreState state{profileDir, {}};
    const std::string store = (fs::path(profileDir) / "cookies.sqlite").string();
    struct stat info {};
    if (::stat(store.c_str(), &info) == 0)
        state.stamps = {info.st_size, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec, 0, 0};
    if (::stat((store + "-wal").c_str(), &info) == 0) {
        state.stamps[2] = info.st_size;
        state.stamps[3] = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    }
    return state;
}

// A store skipped for a limit costs its time once: it is passed over while its files stay as they were.
class TCookieReader {
public:
    std::string Read(const std::string& profileDir, const std::string& url) {
        const TStoreState state = storeState(profileDir);
        {
            std::lock_guard lock(lock_);
            if (skipped_ && *skipped_ == state) return {};
        }
        bool overLimit = false;
        std::string cookies = readCookies(profileDir, url, kCookieReadTimeLimit, overLimit);
        if (overLimit) {
            std::lock_guard lock(lock_);
            skipped_ = state;
        }
        return cookies;
    }

private:
    std::mutex lock_;
    std::optional<TStoreState> skipped_;
};

}  // namespace

std::string ReadFirefoxCookies(const std::string& profileDir, const std::string& url,
                               std::chrono::milliseconds timeLimit) {
    bool overLimit = false;
    return readCookies(profileDir, url, timeLimit, overLimit);
}

TCookieSource FirefoxCookieSource(const std::string& setting) {
    if (setting.empty()) return nullptr;
    auto reader = std::make_shared<TCookieReader>();
    if (setting == kDefaultFirefoxProfile)
        return [reader](const std::string& url) {
            return reader->Read(DefaultFirefoxProfile(UserFirefoxHome()), url);
        };
    return [reader, setting](const std::string& url) { return reader->Read(setting, url); };
}

}  // namespace sorrel
