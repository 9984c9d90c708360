/*
 * Tests MoveFolderContents both inside one file system and from a temporary folder onto a
 * ShmFolder on another device, and tests CheckMoveFolders' verdict on pairs of folders. Each move
 * test fills an old folder and passes an overwrite callback and a TMoveReport. It then compares
 * the destination tree, what is left in the source and the report's leftBehind list. The
 * parameterised fixture picks the destination from the test parameter in SetUp and skips the
 * across run when no second device is available.
 */
#include "FolderMove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CaskelFixture.h"
#include "support/TestEnv.h"

namespace caskel {
namespace {

using namespace caskel::test;

// Keeps only the permission bits (07777 covers set-id, sticky and rwx) and drops the file type.
// lstat reads a symlink's own mode rather than its target's.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The same moves within one file system and across two (temporary folder to tmpfs).
class FolderMove : public ::testing::TestWithParam<bool> {
protected:
    sorrel::test::TempFolder tmp;
    ShmFolder shm;
    // Built from tmp, so tmp must stay declared above it, since members initialise in declaration
    // order; to is filled only in SetUp.
    fs::path from = tmp.path() / "old";
    fs::path to;

    void SetUp() override {
        bool across = GetParam();
        // The across run needs a shm folder that exists and lies on a different device from tmp,
        // otherwise it would only repeat the same-file-system run.
        if (across && (shm.path().empty() || sameDevice(tmp.path(), shm.path())))
            GTEST_SKIP() << "no second file system";
        to = (across ? shm.path() : tmp.path()) / "new";
        fs::create_directories(from);
        // Both folders exist before each test, so every move targets an existing destination
        // folder.
        fs::create_directories(to);
    }
};

TEST_P(FolderMove, ContentsFoldersAndLinksMove) {
    writeFile(from / "a.url", "A");
    writeFile(from / "sub/b.url", "B");
    writeFile(from / "sub/deeper/c.url", "C");
    fs::create_directories(from / "empty");
    fs::create_symlink("/etc/passwd", from / "link");
    fs::create_directory_symlink("/etc", from / "dirlink");
    // Snapshot of the source taken before the move, so the destination can be compared with
    // exactly what the source held.
    auto before = tree(from);
    TMoveReport report;
    int asked = 0;
    // The callback counts questions; nothing in to exists yet, so it must never be called and
    // asked stays 0.
    MoveFolderContents(
        from.string(), to.string(), [&](const std::string&) { return ++asked, true; }, report);
    EXPECT_TRUE(report.leftBehind.empty()) << report.leftBehind[0];
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(tree(to), before);
    EXPECT_TRUE(fs::is_directory(to / "empty"));
    EXPECT_TRUE(fs::is_empty(from));
    // Had the links been followed, /etc's entries would have moved; passwd still being under /etc
    // shows that only the links moved.
    EXPECT_EQ(tree("/etc").count("passwd"), 1u);  // the links were moved, not followed
}

TEST_P(FolderMove, ExistingFileOverwrittenOnlyWhenAskedAndKeepsItsMode) {
    writeFile(from / "yes.url", "new yes");
    writeFile(from / "no.url", "new no");
    writeFile(to / "yes.url", "old yes");
    writeFile(to / "no.url", "old no");
    // The existing yes.url is read-only (0444), and the test expects it to keep that mode after
    // being overwritten.
    chmod((to / "yes.url").c_str(), 0444);
    TMoveReport report;
    std::vector<std::string> asked;
    // Trailing slashes on both paths must not change the bare names the callback receives.
    MoveFolderContents(
        from.string() + "/", to.string() + "/",
        [&](const std::string& name) {
            asked.push_back(name);
            // Only yes.url is allowed: it replaces the old file and leaves from. no.url stays on
            // both sides and becomes the single leftBehind entry.
            return name == "yes.url";
        },
        report);
    // Sorted because the order in which the move visits entries is not fixed.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"no.url", "yes.url"}));
    EXPECT_EQ(readFile(to / "yes.url"), "new yes");
    EXPECT_EQ(modeOf(to / "yes.url"), 0444u);
    EXPECT_FALSE(fs::exists(from / "yes.url"));
    EXPECT_EQ(readFile(to / "no.url"), "old no");
    EXPECT_EQ(readFile(from / "no.url"), "new no");
    ASSERT_EQ(report.leftBehind.size(), 1u);
    EXPECT_NE(report.leftBehind[0].find("no.url"), std::string::npos);
}

TEST_P(FolderMove, AnExistingFolderIsNotMergedButReported) {
    writeFile(from / "sub/x.url", "X");
    writeFile(to / "sub/y.url", "Y");
    TMoveReport report;
    MoveFolderContents(
        from.string(), to.string(), [](const std::string&) { return true; }, report);
    // The parameter is true for the across run, where sub is filled entry by entry next to the
    // existing y.url.
    if (GetParam()) {
        // Across file systems the folder is made (or found) and filled entry by entry.
        EXPECT_TRUE(report.leftBehind.empty());
        EXPECT_EQ(readFile(to / "sub/x.url"), "X");
    } else {
        // On one file system the existing sub is not merged: x.url stays in from and the folder is
        // reported once.
        EXPECT_EQ(report.leftBehind.size(), 1u);
        EXPECT_EQ(readFile(from / "sub/x.url"), "X");
    }
    EXPECT_EQ(readFile(to / "sub/y.url"), "Y");
}

// The name generator replaces the numeric suffixes /0 and /1 with readable ones.
INSTANTIATE_TEST_SUITE_P(SameAndAcross, FolderMove, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? "AcrossFileSystems" : "SameFileSystem";
});

TEST(FolderMoveAcross, SpecialFilesAreLeftBehindAndReported) {
    sorrel::test::TempFolder tmp;
    ShmFolder shm;
    if (shm.path().empty() || sameDevice(tmp.path(), shm.path())) GTEST_SKIP() << "no second file system";
    fs::create_directories(tmp.path() / "old");
    // A FIFO is a special file; the test expects it to stay in old and be named in the report
    // while keep.url still moves.
    ASSERT_EQ(mkfifo((tmp.path() / "old/pipe").c_str(), 0600), 0);
    writeFile(tmp.path() / "old/keep.url", "K");
    TMoveReport report;
    MoveFolderContents((tmp.path() / "old").string(), shm.path().string(), nullptr, report);
    ASSERT_EQ(report.leftBehind.size(), 1u);
    EXPECT_NE(report.leftBehind[0].find("pipe"), std::string::npos);
    EXPECT_FALSE(fs::exists(shm.path() / "pipe"));
    EXPECT_EQ(readFile(shm.path() / "keep.url"), "K");
}

TEST(CheckMoveFolders, RefusesDangerousPairs) {
    sorrel::test::TempFolder tmp;
    fs::path home = tmp.path() / "home";
    fs::create_directories(home / "Favorites/inner");
    fs::create_directories(tmp.path() / "other");
    // alias is a symlink to Favorites, so paths through it name the same folders with another
    // spelling.
    fs::create_directory_symlink(home / "Favorites", tmp.path() / "alias");
    // HOME points into tmp, so moves from or into the home folder can be refused without touching
    // the real one.
    sorrel::test::ScopedEnv homeEnv("HOME", home.string());
    std::string fav = (home / "Favorites").string();
    // Refused covers empty or relative targets, root, home with or without a slash, the same
    // folder reached through alias or "/./", and a target inside the old folder. NothingToMove
    // covers an empty or missing old folder, and Ok covers another folder, even one not yet made.
    struct Case {
        std::string oldDir, newDir;
        TMoveCheck expected;
    } cases[] = {
        {fav, (tmp.path() / "other").string(), TMoveCheck::Ok},
        {fav, (tmp.path() / "not-yet/made").string(), TMoveCheck::Ok},
        {fav, "", TMoveCheck::Refused},
        {fav, "relative/folder", TMoveCheck::Refused},
        {fav, "/", TMoveCheck::Refused},
        {fav, "//.", TMoveCheck::Refused},
        {fav, home.string(), TMoveCheck::Refused},
        {fav, home.string() + "/", TMoveCheck::Refused},
        {"/", (tmp.path() / "other").string(), TMoveCheck::Refused},
        {home.string(), (tmp.path() / "other").string(), TMoveCheck::Refused},
        {fav, (tmp.path() / "alias").string(), TMoveCheck::Refused},  // same folder, two spellings
        {fav, fav + "/./", TMoveCheck::Refused},
        {fav, fav + "/inner", TMoveCheck::Refused},  // inside the old one
        {fav, (tmp.path() / "alias/inner/new").string(), TMoveCheck::Refused},
        {"", (tmp.path() / "other").string(), TMoveCheck::NothingToMove},
        {(tmp.path() / "missing").string(), (tmp.path() / "other").string(), TMoveCheck::NothingToMove},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(CheckMoveFolders(c.oldDir, c.newDir, reason), c.expected) << c.oldDir << " -> " << c.newDir;
        // A reason is filled exactly when the verdict is Refused and stays empty for Ok and
        // NothingToMove.
        EXPECT_EQ(reason.empty(), c.expected != TMoveCheck::Refused) << c.oldDir << " -> " << c.newDir;
    }
}

}  // namespace
}  // namespace caskel
