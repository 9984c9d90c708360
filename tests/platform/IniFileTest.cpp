/*
 * Exercises TIniFile on a file in a fresh temporary folder per test. Sections and keys match in
 * any case, and numbers read in decimal or hex, falling back to the default when malformed or
 * outside 64 bits. Writes keep every untouched line and the file's mode, batched writes wait for
 * EndUpdate, and two forked processes writing at once lose no key.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sorrel {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array; TearDown
    // removes the whole folder.
    void SetUp() override {
        char pattern[] = "/tmp/sorrel-ini-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/Syscfg.ini";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    std::string path_;
};

TEST_F(IniFileTest, ReadsLikeAPrivateProfile) {
    write(
        "; comment\r\n[NormalSet]\r\n  rport = 5100 \r\nRIP=\"10.1.2.3\"\r\nHex=$1F\r\nHex2=0x10\r\n"
        "Bad=12abc\r\nNeg=-7\r\n[normalset]\r\nRPort=1\r\n[Other]\r\nKey=v=w\r\n");
    TIniFile ini(path_);
    struct Case {
        const char *section, *key;
        int64_t expected;
    };
    // Sections match in any case and the first duplicate wins, so RPort reads 5100, not 1, with
    // spaces and CRLF trimmed; $1F gives 31, 0x10 gives 16, and 12abc falls back to -1.
    for (Case c : {Case{"NORMALSET", "RPort", 5100}, Case{"NormalSet", "Hex", 31},
                   Case{"NormalSet", "Hex2", 16}, Case{"NormalSet", "Bad", -1}, Case{"NormalSet", "Neg", -7},
                   Case{"Missing", "RPort", -1}, Case{"NormalSet", "Missing", -1}}) {
        EXPECT_EQ(ini.ReadInteger(c.section, c.key, -1), c.expected) << c.section << "/" << c.key;
    }
    // Surrounding quotes are dropped, and only the first = splits key from value, so Key reads
    // v=w; below, any non-zero integer reads as true.
    EXPECT_EQ(ini.ReadString("NormalSet", "RIP", ""), "10.1.2.3");
    EXPECT_EQ(ini.ReadString("Other", "key", ""), "v=w");
    EXPECT_TRUE(ini.ReadBool("NormalSet", "Neg", false));
    EXPECT_FALSE(ini.ReadBool("NormalSet", "Nope", false));
    EXPECT_TRUE(ini.SectionExists("other"));
    EXPECT_FALSE(ini.SectionExists("ProxySet"));
    EXPECT_TRUE(ini.ValueExists("normalset", "HEX"));
    // Keys come only from the first matching section, in file order and in their written case,
    // while ReadSections lists both spellings of the duplicate section.
    EXPECT_EQ(ini.ReadSection("NormalSet"),
              (std::vector<std::string>{"rport", "RIP", "Hex", "Hex2", "Bad", "Neg"}));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"NormalSet", "normalset", "Other"}));
}

TEST_F(IniFileTest, IntegersOutsideTheSigned64BitRangeReadAsTheDefault) {
    write(
        "[N]\nMin=-9223372036854775808\nMax=9223372036854775807\nAbove=9223372036854775808\n"
        "Below=-9223372036854775809\nHexAbove=$8000000000000000\nHexTop=0xFFFFFFFFFFFFFFFF\n"
        "Huge=99999999999999999999\nNegHex=-$10\n");
    TIniFile ini(path_);
    struct Case {
        const char* key;
        int64_t expected;
    };
    // Both 64-bit limits read exactly. One past either end, hex above the top, or a 20-digit
    // number all give the default 5, while a minus before hex gives -16.
    for (Case c : {Case{"Min", INT64_MIN}, Case{"Max", INT64_MAX}, Case{"Above", 5}, Case{"Below", 5},
                   Case{"HexAbove", 5}, Case{"HexTop", 5}, Case{"Huge", 5}, Case{"NegHex", -16}})
        EXPECT_EQ(ini.ReadInteger("N", c.key, 5), c.expected) << c.key;
}

TEST_F(IniFileTest, AWriteNeverChangesTheMeaningOfAnUntouchedLine) {
    const std::string bom = "\xEF\xBB\xBF";
    // Two marks: the first is taken off, the second keeps "[A]" from being a section header.
    write(bom + bom + "[A]\nx=1\n");
    TIniFile ini(path_);
    // Because no A section is found, the write appends a fresh [A] at the end and leaves x=1 as it
    // was.
    EXPECT_FALSE(ini.SectionExists("A"));
    ASSERT_TRUE(ini.WriteString("A", "x", "2"));
    EXPECT_EQ(ini.ReadString("A", "x", ""), "2");
    EXPECT_EQ(read(), bom + bom + "[A]\nx=1\n[A]\nx=2\n");
    // One mark stays one mark.
    write(bom + "[B]\ny=1\n");
    ASSERT_TRUE(ini.WriteString("B", "y", "3"));
    EXPECT_EQ(read(), bom + "[B]\ny=3\n");
    EXPECT_EQ(ini.ReadInteger("B", "y", 0), 3);
}

TEST_F(IniFileTest, MissingFileReadsDefaults) {
    TIniFile ini(dir_ + "/none.ini");
    EXPECT_EQ(ini.ReadString("A", "B", "def"), "def");
    EXPECT_TRUE(ini.ReadSections().empty());
}

TEST_F(IniFileTest, WriteChangesOneKeyAndLeavesEveryOtherLine) {
    write("; keep me\n[A]\nx=1\ny=2\n\n[B]\nz=3\n");
    TIniFile ini(path_);
    ASSERT_TRUE(ini.WriteInteger("a", "X", 10));
    ASSERT_TRUE(ini.WriteString("A", "new", "n"));
    ASSERT_TRUE(ini.WriteBool("C", "flag", true));
    // X matched x in [A], and the line takes the new spelling. A new key goes after the last key
    // of its section, before the blank line, and a new section goes at the end.
    EXPECT_EQ(read(), "; keep me\n[A]\nX=10\ny=2\nnew=n\n\n[B]\nz=3\n[C]\nflag=1\n");
    ASSERT_TRUE(ini.DeleteKey("A", "y"));
    ASSERT_TRUE(ini.EraseSection("b"));
    // EraseSection removes the header and its keys; the blank line before [B] belongs to [A] and
    // stays.
    EXPECT_EQ(read(), "; keep me\n[A]\nX=10\nnew=n\n\n[C]\nflag=1\n");
}

TEST_F(IniFileTest, LineBreaksInValuesAreRefused) {
    TIniFile ini(path_);
    EXPECT_FALSE(ini.WriteString("A", "k", "one\n[Evil]\nx=1"));
    // A key containing = is refused too, and neither refusal creates the file.
    EXPECT_FALSE(ini.WriteString("A", "k=", "v"));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IniFileTest, BatchedWritesLandTogether) {
    TIniFile ini(path_);
    ini.BeginUpdate();
    ini.WriteInteger("T", "a", 1);
    ini.WriteInteger("T", "b", 2);
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(ini.EndUpdate());
    EXPECT_EQ(read(), "[T]\na=1\nb=2\n");
}

TEST_F(IniFileTest, NewFileModeAndExistingModeArePreserved) {
    // The second argument is the mode for a file that does not exist yet; an existing file keeps
    // its own mode, 0640 below.
    TIniFile secret(dir_ + "/Proxy.ini", 0600);
    ASSERT_TRUE(secret.WriteString("ProxySet", "Option", "2"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/Proxy.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write("[A]\n");
    ::chmod(path_.c_str(), 0640);
    TIniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("A", "k", "v"));
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniFileTest, TwoProcessesWritingDifferentKeysLoseNothing) {
    constexpr int kKeys = 40;
    auto writer = [&](const char* section) {
        TIniFile ini(path_);
        for (int i = 0; i < kKeys; ++i)
            if (!ini.WriteInteger(section, "k" + std::to_string(i), i)) return 1;
        return 0;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit keeps the child from running the test framework's exit handlers; its status tells
    // whether every write succeeded.
    if (child == 0) ::_exit(writer("Service"));
    EXPECT_EQ(writer("Client"), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Keys from both sections survive only if neither process's write overwrites the other's.
    TIniFile ini(path_);
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(ini.ReadInteger("Service", "k" + std::to_string(i), -1), i);
        EXPECT_EQ(ini.ReadInteger("Client", "k" + std::to_string(i), -1), i);
    }
}

TEST_F(IniFileTest, UnwritableFolderReportsFailure) {
    TIniFile ini(dir_ + "/no/such/folder/x.ini");
    // Missing parent folders are not created, so the write just fails.
    EXPECT_FALSE(ini.WriteString("A", "k", "v"));
}

}  // namespace
}  // namespace sorrel
