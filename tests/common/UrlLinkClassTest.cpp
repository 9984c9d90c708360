#include "common/UrlLinkClass.h"

#include <gtest/gtest.h>

#include "common/StrEnCoding.h"

namespace sorrel {
namespace {

// Forty hex digits in mixed case; ParseLink accepts both cases and keeps the text exactly as
// written.
const std::string kHash = "0123456789ABCDEF0123456789abcdef01234567";

TEST(FileLink, MadeLinksReadBackAsWritten) {
    // Sizes of 0 and 1 << 40 exercise the ends of the 64-bit field. Only the name containing '|'
    // comes back changed, with '_' in its place.
    const std::pair<std::string, int64_t> cases[] = {
        {"a.txt", 12},  {"readme", 0},  // Base64 letters only: goes in Base64 so it is not misread
        {"x", 1},       {"\xE4\xB8\xAD\xE6\x96\x87 file.mp4", int64_t{1} << 40},
        {"a|b.txt", 5},  // a bar would end the field
    };
    for (const auto& [name, size] : cases) {
        const std::string text = MakeFileLink(kHash, name, 0, size);
        auto link = TBrenmoorLinkManager::ParseLink(text);
        ASSERT_NE(link, nullptr) << text;
        EXPECT_EQ(link->Kind, lkFile);
        EXPECT_EQ(link->Name, name == "a|b.txt" ? "a_b.txt" : name) << text;
        EXPECT_EQ(link->Size, size);
        EXPECT_EQ(link->HashText, kHash);
    }
    // An ordinary name is written as is, the size in decimal, and the link ends with "|/".
    EXPECT_EQ(MakeFileLink(kHash, "a.txt", 0, 12), "sorrel://|file|a.txt|12|" + kHash + "|/");
}

TEST(FileLink, HtmlForm) {
    // Format 1 wraps the link in an anchor followed by <br>. The name is HTML-escaped both inside
    // the href and in the visible text.
    EXPECT_EQ(MakeFileLink(kHash, "a.txt", 1, 12),
              "<a href=\"sorrel://|file|a.txt|12|" + kHash + "|/\">a.txt</a><br>");
    const std::string html = MakeFileLink(kHash, "<b>&\"x\".txt", 1, 3);
    EXPECT_EQ(html, "<a href=\"sorrel://|file|&lt;b&gt;&amp;&quot;x&quot;.txt|3|" + kHash +
                        "|/\">&lt;b&gt;&amp;&quot;x&quot;.txt</a><br>");
    // Format 2 is only checked to start with the scheme.
    EXPECT_EQ(MakeFileLink(kHash, "a.txt", 2, 12).substr(0, 9), "sorrel://");
}

TEST(FileLink, ParsesLinksOfOtherMakers) {
    struct Case {
        std::string text;
        uint8_t kind;
        std::string name;
        int64_t size;
        std::string hash;
    };
    // Scheme and kind match without regard to case, and the final "|/" is optional. Only the last
    // path component survives, with '\' also treated as a separator. A bare ".." becomes empty.
    // Control bytes are dropped and ':' becomes '_'. Base64 names are cleaned after decoding.
    const Case cases[] = {
        {"SORREL://|FILE|a.txt|12|" + kHash + "|/", lkFile, "a.txt", 12, kHash},
        {"sorrel://|play|a b.mp3|7|" + kHash + "|/", lkPlay, "a b.mp3", 7, kHash},
        {"sorrel://|file|cmVhZG1l|9|" + kHash + "|/", lkFile, "readme", 9, kHash},  // Base64 name
        {"sorrel://|file|a.txt|12|" + kHash, lkFile, "a.txt", 12, kHash},           // no final "|/"
        {"sorrel://||a.txt|12|" + kHash + "|/", lkNone, "", 0, ""},                 // empty kind
        {"sorrel://|movie|a.txt|12|" + kHash + "|/", lkNone, "", 0, ""},
        // Names from outside are reduced to a bare, safe file name.
        {"sorrel://|file|../../etc/passwd|1|" + kHash + "|/", lkFile, "passwd", 1, kHash},
        {"sorrel://|file|C:\\dir\\x.exe|1|" + kHash + "|/", lkFile, "x.exe", 1, kHash},
        {"sorrel://|file|..|1|" + kHash + "|/", lkFile, "", 1, kHash},
        {"sorrel://|file|a\x01\x7F"
         "b:c.txt|1|" +
             kHash + "|/",
         lkFile, "ab_c.txt", 1, kHash},
        {"sorrel://|file|" + Base64EncodeBytes("../up.txt") + "|1|" + kHash + "|/", lkFile, "up.txt", 1,
         kHash},
        {"sorrel://|file|" + Base64EncodeBytes("caf\xE9.txt") + "|1|" + kHash + "|/", lkFile,
         "caf\xC3\xA9.txt", 1, kHash},  // bytes that are not UTF-8 read one character a byte
    };
    for (const auto& c : cases) {
        auto link = TBrenmoorLinkManager::ParseLink(c.text);
        ASSERT_NE(link, nullptr) << c.text;
        EXPECT_EQ(link->Kind, c.kind) << c.text;
        EXPECT_EQ(link->Name, c.name) << c.text;
        EXPECT_EQ(link->Size, c.size) << c.text;
        EXPECT_EQ(link->HashText, c.hash) << c.text;
    }
}

TEST(FileLink, RefusesWhatIsNotAGoodLink) {
    // A link is refused for another scheme, a missing field, or a size that is negative, suffixed,
    // empty or too large for 64 bits. It is also refused when the hash is not exactly 40 hex
    // digits.
    const std::string refused[] = {
        "http://h/a.txt",
        "sorrel:/",
        "",
        "sorrel://|file|a.txt|-1|" + kHash + "|/",
        "sorrel://|file|a.txt|12k|" + kHash + "|/",
        "sorrel://|file|a.txt||" + kHash + "|/",
        "sorrel://|file|a.txt|99999999999999999999|" + kHash + "|/",
        "sorrel://|file|a.txt|12|" + kHash.substr(1) + "|/",
        "sorrel://|file|a.txt|12|" + kHash.substr(1) + "G|/",
        "sorrel://|file|a.txt",
    };
    for (const auto& text : refused)
        EXPECT_EQ(TBrenmoorLinkManager::ParseLink(text), nullptr) << text;
}

TEST(FileLink, FieldHelpers) {
    std::string text = "a|b|c";
    // CutLinkField returns the text up to the first '|' and removes that part and the bar. With no
    // bar it returns the whole text and leaves the text as it was.
    EXPECT_EQ(CutLinkField(text), "a");
    EXPECT_EQ(text, "b|c");
    text = "last";
    EXPECT_EQ(CutLinkField(text), "last");
    EXPECT_EQ(text, "last");
    // Empty text counts as Base64, while '.' and space do not.
    EXPECT_TRUE(IsBase64Text(""));
    EXPECT_TRUE(IsBase64Text("Ab+/09=="));
    EXPECT_FALSE(IsBase64Text("a.txt"));
    EXPECT_FALSE(IsBase64Text("a b"));
    // GetLinkKind ignores case, and empty text gives lkNone.
    EXPECT_EQ(GetLinkKind("File"), lkFile);
    EXPECT_EQ(GetLinkKind("PLAY"), lkPlay);
    EXPECT_EQ(GetLinkKind(""), lkNone);
}

}  // namespace
}  // namespace sorrel
