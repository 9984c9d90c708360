/*
 * Checks assorted helpers: file name cleaning, time texts, guarded division, bit setting in words
 * and word arrays, SID texts, finding a process by its executable name, and choosing the data
 * folder and the paths inside it. The process tests start real processes from a copy of /bin/sleep
 * in a temporary folder and always kill and reap them before leaving. The data folder tests steer
 * the choice through the SORREL_DATA_DIR and XDG_DATA_HOME environment variables.
 */
#include "common/CommonFunc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

TEST(CommonFunc, FileNameCleaning) {
    struct Case {
        std::string name;
        bool strict;
        std::string cleaned;
    };
    // Without strict, only backslash, slash, colon, asterisk, question mark, double quote, the
    // angle brackets and bar become underscores. Strict also replaces the punctuation of the third
    // case. Spaces, dots and non-ASCII bytes pass in both modes.
    const Case cases[] = {
        {"a:b*c", false, "a_b_c"},
        {"\\/:*?\"<>|", false, "_________"},
        {"a,b%c{d}[e];^$#@!~", false, "a,b%c{d}[e];^$#@!~"},
        {"a,b%c{d}[e];^$#@!~", true, "a_b_c_d__e________"},
        {"中文 name.txt", true, "中文 name.txt"},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceInvalidFileNameChars(c.name, c.strict), c.cleaned) << c.name;
}

TEST(CommonFunc, TimeTextsAndDivision) {
    struct Case {
        int64_t seconds;
        std::string text;
    };
    // Negative seconds give zero, and hours neither wrap at 24 nor stop at two digits: 90061 = 25
    // x 3600 + 61 gives 25:01:01.
    const Case cases[] = {{0, "00:00:00"},    {-5, "00:00:00"},    {59, "00:00:59"},
                          {3600, "01:00:00"}, {90061, "25:01:01"}, {360000, "100:00:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(SecondsToTimeText(c.seconds), c.text) << c.seconds;

    int64_t q = 0, r = 0;
    ASSERT_TRUE(DivMod(17, 5, q, r));
    EXPECT_EQ(q, 3);
    EXPECT_EQ(r, 2);
    // A zero divisor fails, and so does INT64_MIN / -1, whose quotient overflows int64.
    EXPECT_FALSE(DivMod(17, 0, q, r));
    EXPECT_FALSE(DivMod(INT64_MIN, -1, q, r));
}

TEST(CommonFunc, BitsInWordsAndArrays) {
    uint32_t word = 0;
    SetDWordBit(word, 0);
    SetDWordBit(word, 31);
    SetDWordBit(word, 32);  // not a bit of the word
    SetDWordBit(word, -1);
    // Only bits 0 and 31 are set; the indexes 32 and -1 changed nothing.
    EXPECT_EQ(word, 0x80000001u);
    EXPECT_TRUE(IsDWordBitSet(word, 31));
    EXPECT_FALSE(IsDWordBitSet(word, 30));
    EXPECT_FALSE(IsDWordBitSet(word, 32));
    SetDWordBit(word, 31, false);
    EXPECT_EQ(word, 1u);

    uint32_t words[2] = {0, 0};
    // Bit n lives in word n / 32 at bit n % 32, so 33 sets bit 1 of words[1] and 31 sets the top
    // bit of words[0].
    EXPECT_TRUE(SetBitInArray(words, 33, true));
    EXPECT_TRUE(SetBitInArray(words, 31, true));
    EXPECT_EQ(words[0], 0x80000000u);
    EXPECT_EQ(words[1], 0x2u);
    EXPECT_TRUE(GetBitInArray(words, 33));
    EXPECT_FALSE(GetBitInArray(words, 32));
    EXPECT_FALSE(SetBitInArray(words, 64, true)) << "beyond the array";
    EXPECT_FALSE(GetBitInArray(words, 64));
    EXPECT_TRUE(SetBitInArray(words, 33, false));
    EXPECT_EQ(words[1], 0u);
}

TEST(CommonFunc, SidTexts) {
    struct Case {
        std::array<uint8_t, 6> authority;
        std::vector<uint32_t> subs;
        std::string text;
    };
    // An authority whose top two bytes are zero prints as the decimal of its low four bytes, so
    // 0x12345678 gives 305419896. Any other authority prints as twelve hexadecimal digits, and
    // sub-authorities follow in decimal.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 5}, {18}, "S-1-5-18"},
        {{0, 0, 0, 0, 0, 5},
         {21, 1004336348, 1177238915, 682003330, 1001},
         "S-1-5-21-1004336348-1177238915-682003330-1001"},
        {{0, 0, 0x12, 0x34, 0x56, 0x78}, {}, "S-1-305419896"},
        {{0, 1, 0, 0, 0, 0xAB}, {7}, "S-1-0x0001000000ab-7"},
    };
    for (const auto& c : cases) {
        TSid sid;
        sid.IdentifierAuthority = c.authority;
        sid.SubAuthority = c.subs;
        EXPECT_EQ(SidToText(sid), c.text);
    }

    TSid sid;
    sid.IdentifierAuthority = {0, 0, 0, 0, 0, 5};
    sid.SubAuthority = {18};
    char buffer[80];
    uint32_t size = 79;  // (28 + 12) x 2 = 80 needed
    int error = 0;
    // A size that is too small fails with ERROR_INSUFFICIENT_BUFFER and writes the needed size
    // back, so the retry with that value succeeds.
    EXPECT_FALSE(SidToText(sid, buffer, size, error));
    EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 80u);
    EXPECT_TRUE(SidToText(sid, buffer, size, error));
    EXPECT_STREQ(buffer, "S-1-5-18");

    // A uid becomes the S-1-22-1 prefix followed by the uid, and the explorer user is the user
    // running this test.
    EXPECT_EQ(GetTokenUserSid(1000), "S-1-22-1-1000");
    EXPECT_EQ(GetExplorerUserSid(), GetTokenUserSid(getuid()));
}

// A copy of sleep under a long mixed-case name (longer than the 15 characters of comm) runs while the
// lookup looks for it.
class Sleeper {
public:
    // copy_file throws if the name already exists, so every Sleeper needs a fresh name. A failed
    // spawn leaves pid_ at 0, which the test asserts against and stop skips.
    explicit Sleeper(const std::string& exe) {
        std::filesystem::copy_file("/bin/sleep", exe);
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~Sleeper() { stop(); }
    // Waiting after SIGKILL makes sure the process is gone before the lookup runs again, and pid_
    // = 0 makes a second call, such as the destructor's, do nothing.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

TEST(CommonFunc, FindsOwnProcessByFullExecutableName) {
    test::TempFolder dir;
    Sleeper sleeper(dir / "SorrelLongNamedSleeperProcess");
    ASSERT_GT(sleeper.pid(), 0);
    // posix_spawn returns once the child has exec'd, so /proc already shows the copy.
    EXPECT_EQ(FindProcessIdByExeName("SorrelLongNamedSleeperProcess"), sleeper.pid());
    // The match ignores case and accepts a trailing .EXE.
    EXPECT_EQ(FindProcessIdByExeName("sorrellongnamedsleeperprocess.EXE"), sleeper.pid());
    EXPECT_EQ(FindProcessIdByExeName("SorrelLongNamedS"), 0) << "a prefix is not the name";
    EXPECT_EQ(FindProcessIdByExeName(""), 0);
    sleeper.stop();
    EXPECT_EQ(FindProcessIdByExeName("SorrelLongNamedSleeperProcess"), 0);
}

// Another user's process of the same name is never taken for ours. Needs root to start one.
TEST(CommonFunc, IgnoresOtherUsersProcesses) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    test::TempFolder dir;
    // The folder is opened to other users so that the child, once it drops root, can still reach
    // and run the copy.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string exe = dir / "SorrelOtherUsersSleeper";
    std::filesystem::copy_file("/bin/sleep", exe);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because after setuid the process may no longer
        // change its group; any failure exits with 127 instead of running the copy as root.
        if (setgid(65534) == 0 && setuid(65534) == 0) execl(exe.c_str(), exe.c_str(), "30", nullptr);
        _exit(127);
    }
    // Reaper kills and reaps the child whenever the test leaves this scope, including through a
    // failed ASSERT.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    // The parent drops its own write end, or the read below would never see end of file.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0) << "the write end closes when exec succeeds";
    close(ready[0]);
    // End of file also follows an exit with 127, so the exe link confirms that the child really
    // runs the copy.
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe"), exe);

    EXPECT_EQ(FindProcessIdByExeName("SorrelOtherUsersSleeper"), 0);
}

TEST(CommonFunc, DataFolderRule) {
    test::TempFolder home;
    test::ScopedEnv xdg("XDG_DATA_HOME", home / "share");
    struct Case {
        const char* forced;
        std::string program;
        std::string folder;
    };
    // Programs under /usr/bin or /opt use the Sorrel folder in XDG_DATA_HOME, and others use their
    // own folder. /usrlocal shows that the system prefix is matched by whole path component. A
    // forced folder wins in every case and loses its trailing slash.
    const Case cases[] = {
        {nullptr, "/usr/bin/SorrelSrv", home / "share/Sorrel"},
        {nullptr, "/opt/sorrel/Sorrel", home / "share/Sorrel"},
        {nullptr, "/home/u/apps/sorrel/Sorrel", "/home/u/apps/sorrel"},
        {nullptr, "/usrlocal/Sorrel", "/usrlocal"},
        {"/srv/sorrel-data/", "/usr/bin/SorrelSrv", "/srv/sorrel-data"},
        {"/srv/sorrel-data", "/home/u/Sorrel", "/srv/sorrel-data"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv forced("SORREL_DATA_DIR", c.forced);
        EXPECT_EQ(UserDataDirFor(c.program), c.folder) << c.program;
    }
}

TEST(CommonFunc, DataPathsAreMadeAndTheFolderCreated) {
    test::TempFolder root;
    const std::string data = root / "deep/Sorrel";
    test::ScopedEnv forced("SORREL_DATA_DIR", data);
    std::string error;
    // The forced folder, two levels deep, does not exist yet, so InitDataPaths has to create it.
    ASSERT_TRUE(InitDataPaths(error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(data));
    const TDataPaths& paths = DataPaths();
    EXPECT_EQ(paths.DataDir, data);
    EXPECT_EQ(paths.SysCfgFile, data + "/Syscfg.ini");
    EXPECT_EQ(paths.ShareListFile, data + "/Data/UserData.db");
    EXPECT_EQ(paths.TaskListFile, data + "/DownTask.lst");
    EXPECT_EQ(paths.BootstrapFile, data + "/Bootstap.dat");
    EXPECT_EQ(paths.TempFileList, data + "/TempFile.dat");
    EXPECT_EQ(paths.AccountsFile, data + "/Accounts.ini");
    EXPECT_TRUE(paths.FinishSoundFile.ends_with("/down.wav"));
    EXPECT_FALSE(std::filesystem::exists(data + "/Data")) << "made by the parts that write into it";

    const std::string blocker = root.write("file", "x");
    // A regular file where a folder must go makes the creation fail, and the error text names that
    // path.
    test::ScopedEnv blocked("SORREL_DATA_DIR", blocker + "/Sorrel");
    EXPECT_FALSE(InitDataPaths(error));
    EXPECT_NE(error.find(blocker), std::string::npos) << error;
}

}  // namespace
}  // namespace sorrel
