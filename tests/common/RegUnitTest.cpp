/*
 * Checks the registry emulation kept as files under the folder named by SORREL_REGISTRY_DIR, which
 * the fixture points at a fresh temporary folder for each test. It covers writing with and without
 * key creation, value names that ignore case, how strings and DWORDs are stored, and how missing
 * or mistyped values read.
 */
#include "common/RegUnit.h"

#include <gtest/gtest.h>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

class RegUnit : public ::testing::Test {
protected:
    test::TempFolder root;
    // Declared after root, so the folder exists before the variable names it.
    test::ScopedEnv rootEnv{"SORREL_REGISTRY_DIR", root.path().string()};
};

TEST_F(RegUnit, WritesAndReadsStringsAndDWords) {
    const char* key = "Software\\Sorrel";
    // Without the create flag, a write to a missing key fails; once the key exists, the DWORD
    // write below needs no create.
    EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, key, "Dir", false, "/tmp")) << "missing key, no create";
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, "Dir", true, "/home/u/下载"));
    ASSERT_TRUE(RegWriteDWord(HKEY_CURRENT_USER, key, "Port", false, 6661));

    std::string text;
    uint32_t value = 7;
    // "dir" and "PORT" find values written as "Dir" and "Port".
    EXPECT_TRUE(RegReadString(HKEY_CURRENT_USER, key, "dir", text));
    EXPECT_EQ(text, "/home/u/下载");
    EXPECT_TRUE(RegReadDWord(HKEY_CURRENT_USER, key, "PORT", value));
    EXPECT_EQ(value, 6661u);

    RegKey open;
    ASSERT_TRUE(open.Open(HKEY_CURRENT_USER, key, KEY_READ));
    RegValue raw;
    ASSERT_TRUE(open.QueryValue("Dir", raw));
    EXPECT_EQ(raw.type, REG_SZ);
    EXPECT_EQ(raw.data.back(), '\0') << "stored with its terminator";
    ASSERT_TRUE(open.QueryValue("Port", raw));
    EXPECT_EQ(raw.type, REG_DWORD);
    // 6661 is 0x1A05, stored as four little-endian bytes: 05 1A 00 00.
    EXPECT_EQ(raw.data, std::string("\x05\x1a\0\0", 4));
}

TEST_F(RegUnit, MissingOrMistypedValuesReadAsEmpty) {
    RegKey key;
    ASSERT_TRUE(RegOpenOrCreateKey(HKEY_LOCAL_MACHINE, "Software\\Sorrel", KEY_ALL_ACCESS, true, key));
    ASSERT_TRUE(key.SetValue("Cut", REG_SZ, std::string("ab\0cd", 5)));
    ASSERT_TRUE(key.SetValue("Expand", REG_EXPAND_SZ, std::string("x\0", 2)));
    // SetValue stores raw bytes under any type, so a DWORD only two bytes long can be made.
    ASSERT_TRUE(key.SetValue("Short", REG_DWORD, "ab"));
    ASSERT_TRUE(RegWriteDWordValue(key, "Number", 1));

    std::string text = "stale";
    uint32_t value = 9;
    EXPECT_TRUE(RegReadStringValue(key, "Cut", text));
    // A string read stops at the first NUL, and REG_EXPAND_SZ reads as a string too.
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(RegReadStringValue(key, "Expand", text));
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(RegReadStringValue(key, "Number", text)) << "a DWORD is not a string";
    // A failed read clears its output: text becomes empty and the number 0.
    EXPECT_EQ(text, "");
    EXPECT_FALSE(RegReadDWordValue(key, "Short", value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(RegReadDWord(HKEY_LOCAL_MACHINE, "Software\\Sorrel", "None", value));
    EXPECT_FALSE(RegReadDWord(HKEY_LOCAL_MACHINE, "Software\\Missing", "Number", value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, "sorrel", "", text));
    // This key does not exist, so opening it without create fails.
    EXPECT_FALSE(RegOpenOrCreateKey(HKEY_CLASSES_ROOT, "sorrel", KEY_READ, false, key));
}

}  // namespace
}  // namespace sorrel
