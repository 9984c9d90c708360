/*
 * Tests the cache-walk helpers in two parts. The first covers the extension filter and the size
 * and time texts. The second searches a temporary cache tree, reporting each regular file by path,
 * and cleans it by deleting its entries. makeFile stamps every file to the second, so the strict
 * time window can be probed at its exact bounds. SearchCache and CleanCache both poll a shared
 * atomic cancel flag and return false once it is set. SetUp calls tzset after the fixture's
 * ScopedEnv member has set TZ, so local-time formatting uses the daylight-saving zone.
 */
#include "CacheWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/TestEnv.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;

// Writes size bytes, then sets both access and modification time to atime. AT_SYMLINK_NOFOLLOW
// stamps the path itself. A failed ASSERT_EQ in a void helper ends only this helper, not the
// calling test.
void makeFile(const fs::path& p, size_t size, time_t atime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    timespec times[2] = {{atime, 0}, {atime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Local time in a zone with daylight saving, so an hour's error would show.
class CacheWalk : public ::testing::Test {
protected:
    sorrel::test::TempFolder tmp;
    // In the POSIX rule, standard time is one hour east of UTC and summer time runs from the last
    // Sunday of March to the last Sunday of October. The summer instant is therefore two hours
    // ahead of UTC and the winter one only one hour.
    sorrel::test::ScopedEnv tz{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
    fs::path cache = tmp.path() / "cache";
    static constexpr time_t kSummer = 1782907200;  // 2026-07-01 12:00:00 UTC, 14:00 in Berlin
    static constexpr time_t kWinter = 1767268800;  // 2026-01-01 12:00:00 UTC, 13:00

    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }

    // Runs a full search with a fresh, unset cancel flag and returns paths relative to the cache
    // root as a set, so the order of the walk does not matter. A false result from SearchCache
    // fails the test.
    std::set<std::string> search(const TSearchOptions& options) {
        std::set<std::string> found;
        std::atomic<bool> cancel{false};
        EXPECT_TRUE(SearchCache(cache.string(), options, cancel, [&](TCacheFile&& f) {
            found.insert(fs::path(f.path).lexically_relative(cache).string());
        }));
        return found;
    }
};

// The table shows the filter rule. "*" passes everything; otherwise the name must end in the
// filter text, ignoring case, with no dot required, so xjpg passes and a name shorter than the
// filter fails. SizeText rounds up to whole kilobytes and zero stays 0 KB. For example, 1025 bytes
// is 1024 plus one, so 2 KB, and 5 << 30 bytes gives 5 × 1024 × 1024 = 5242880 KB.
TEST(CacheText, FilterSizesAndTimes) {
    struct Filter {
        const char *name, *filter;
        bool passes;
    } filters[] = {{"a.jpg", "*", true},   {"noext", "*", true},   {"a.jpg", "jpg", true},
                   {"A.JPG", "jpg", true}, {"xjpg", "jpg", true},  {"a.jpeg", "jpg", false},
                   {"jp", "jpg", false},   {"a.flv", "FLV", true}, {"jpg", "jpg", true}};
    for (const Filter& f : filters)
        EXPECT_EQ(PassesFilter(f.name, f.filter), f.passes) << f.name << " " << f.filter;
    EXPECT_EQ(SizeText(0), "0 KB");
    EXPECT_EQ(SizeText(1), "1 KB");
    EXPECT_EQ(SizeText(1024), "1 KB");
    EXPECT_EQ(SizeText(1025), "2 KB");
    EXPECT_EQ(SizeText(5ull << 30), "5242880 KB");
}

// Both expectations hold only if the offset is looked up for each instant. A fixed offset would be
// an hour off in one of the two.
TEST_F(CacheWalk, TrueLocalAccessTimeAcrossDaylightSaving) {
    EXPECT_EQ(AccessTimeText(kSummer), "2026-07-01 14:00:00");
    EXPECT_EQ(AccessTimeText(kWinter), "2026-01-01 13:00:00");
}

// Four files sit at different depths and times. The window cases show that both start and end are
// exclusive: a file stamped exactly on a bound is dropped, and an empty window matches nothing.
TEST_F(CacheWalk, TypeAndStrictTimeWindow) {
    makeFile(cache / "a.jpg", 10, kSummer);
    makeFile(cache / "sub/b.JPG", 1025, kSummer + 10);
    makeFile(cache / "sub/deeper/c.flv", 0, kSummer - 10);
    makeFile(cache / "sub/deeper/photojpg", 1, kWinter);
    TSearchOptions any;
    EXPECT_EQ(search(any),
              (std::set<std::string>{"a.jpg", "sub/b.JPG", "sub/deeper/c.flv", "sub/deeper/photojpg"}));
    TSearchOptions jpg;
    jpg.filter = "jpg";
    EXPECT_EQ(search(jpg), (std::set<std::string>{"a.jpg", "sub/b.JPG", "sub/deeper/photojpg"}));

    TSearchOptions window;
    window.anyTime = false;
    struct Case {
        time_t start, end;
        std::set<std::string> found;
    } cases[] = {
        {kSummer - 1, kSummer + 1, {"a.jpg"}},
        {kSummer, kSummer + 11, {"sub/b.JPG"}},  // a time equal to a bound is outside
        {kSummer - 10, kSummer + 10, {"a.jpg"}},
        {kSummer, kSummer, {}},
        {kWinter - 1, kSummer + 11, {"a.jpg", "sub/b.JPG", "sub/deeper/c.flv", "sub/deeper/photojpg"}},
    };
    // Take the third case as an example. With kSummer-10..kSummer+10, c.flv and b.JPG sit exactly
    // on the bounds and are dropped, leaving only a.jpg at kSummer.
    for (const Case& c : cases) {
        window.start = c.start;
        window.end = c.end;
        EXPECT_EQ(search(window), c.found) << c.start << ".." << c.end;
    }
    // A second walk keeps the full records. It checks that ext is taken without the dot and in its
    // original case, and that size and access time come from the file itself.
    std::atomic<bool> cancel{false};
    std::vector<TCacheFile> rows;
    SearchCache(cache.string(), jpg, cancel, [&](TCacheFile&& f) { rows.push_back(std::move(f)); });
    for (const TCacheFile& f : rows) {
        if (f.name != "b.JPG") continue;
        EXPECT_EQ(f.ext, "JPG");
        EXPECT_EQ(f.size, 1025u);
        EXPECT_EQ(f.accessTime, kSummer + 10);
    }
}

// Symbolic links inside the cache are neither listed by the search nor descended into. The clean
// removes the links themselves, so their targets outside remain, and the cache root is emptied but
// kept.
TEST_F(CacheWalk, LinksAreNeverFollowedAndSurviveOnlyOutside) {
    makeFile(cache / "keep/a.jpg", 1, kSummer);
    makeFile(tmp.path() / "outside/precious.jpg", 1, kSummer);
    makeFile(tmp.path() / "outside/dir/also.jpg", 1, kSummer);
    fs::create_symlink(tmp.path() / "outside/precious.jpg", cache / "link.jpg");
    fs::create_directory_symlink(tmp.path() / "outside/dir", cache / "dirlink");
    EXPECT_EQ(search(TSearchOptions{}), (std::set<std::string>{"keep/a.jpg"}));

    TCleanCounts counts;
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(CleanCache(cache.string(), cancel, counts));
    EXPECT_EQ(counts.handled, 3);  // the file and the two links themselves
    EXPECT_EQ(counts.failed, 0);
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside/precious.jpg"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside/dir/also.jpg"));
}

// This test is skipped as root, since mode bits would not stop it. A read-only but listable folder
// still yields its file to the search. A folder with mode 0 cannot be listed and is not reported
// as a file. The clean counts one entry handled and one failed, and the unlistable folder stays.
TEST_F(CacheWalk, UnlistableFoldersAreNotFilesAndFailuresCount) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    makeFile(cache / "locked/inside.jpg", 1, kSummer);
    makeFile(cache / "shut/hidden.jpg", 1, kSummer);
    chmod((cache / "locked").c_str(), 0555);
    chmod((cache / "shut").c_str(), 0);
    EXPECT_TRUE(search(TSearchOptions{}).count("locked/inside.jpg"));
    EXPECT_FALSE(search(TSearchOptions{}).count("shut"));
    TCleanCounts counts;
    std::atomic<bool> cancel{false};
    CleanCache(cache.string(), cancel, counts);
    EXPECT_EQ(counts.handled, 1);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_TRUE(fs::exists(cache / "shut"));
    // Restores list and write permission so the temporary folder can be removed afterwards.
    chmod((cache / "locked").c_str(), 0755);
    chmod((cache / "shut").c_str(), 0755);
}

// The callback sets cancel on the third file. Seeing exactly three shows the flag is checked
// before each next entry. A clean started with the flag already set handles nothing and returns
// false.
TEST_F(CacheWalk, CancelStopsAtTheNextEntry) {
    for (int i = 0; i < 50; ++i)
        makeFile(cache / ("f" + std::to_string(i)), 1, kSummer);
    std::atomic<bool> cancel{false};
    int seen = 0;
    EXPECT_FALSE(SearchCache(cache.string(), TSearchOptions{}, cancel, [&](TCacheFile&&) {
        if (++seen == 3) cancel = true;
    }));
    EXPECT_EQ(seen, 3);
    TCleanCounts counts;
    EXPECT_FALSE(CleanCache(cache.string(), cancel, counts));
    EXPECT_EQ(counts.handled, 0);
}

}  // namespace
}  // namespace wendle
