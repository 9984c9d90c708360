/*
 * Converts between UTF-8 and the configured ANSI and OEM code pages, checking round trips, the
 * pass-through of ASCII and empty text, ? for anything that cannot be mapped, and switching the
 * ANSI page by name.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(CodePage, GbkRoundTripAndAsciiPassThrough) {
    struct Case {
        std::string utf8;
        std::string gbk;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii/123", "plain ascii/123"},
        {"中文", "\xD6\xD0\xCE\xC4"},
        {"a中b",
         "a\xD6\xD0"
         "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToAnsi(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(AnsiToUtf8(c.gbk), c.utf8) << c.utf8;
        EXPECT_EQ(Utf8ToOem(c.utf8), c.gbk) << c.utf8;
    }
}

TEST(CodePage, UnmappableAndMalformedBecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80"
                         "b"),
              "a?b");                        // an emoji has no GBK form
    EXPECT_EQ(Utf8ToAnsi("x\xFFy"), "x?y");  // not UTF-8 at all
    EXPECT_EQ(AnsiToUtf8("\xD6"), "?");      // a lead byte without its trail
}

TEST(CodePage, NameCanBeChanged) {
    // The name is set for the whole program, so the test sets the ANSI page back to CP936 for the
    // other tests here, which expect those bytes.
    SetCodePageName(CodePage::Ansi, "ISO-8859-1");
    EXPECT_EQ(Utf8ToAnsi("\xC3\xA9"), "\xE9");
    SetCodePageName(CodePage::Ansi, "CP936");
    EXPECT_EQ(Utf8ToAnsi("中"), "\xD6\xD0");
}

}  // namespace
}  // namespace sorrel
