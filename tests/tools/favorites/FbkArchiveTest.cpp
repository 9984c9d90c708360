/*
 * Checks the byte layout written by StoreShortcuts and the checks LoadShortcuts applies when
 * reading it back. The tested layout is a shortcut count, then the objects. The first object
 * carries a class description and each later one a class reference, followed by a text count and
 * three length-prefixed texts: title, URL and folder, in GBK. LoadShortcuts either fills the list
 * and returns true, or returns false with an error and leaves the caller's list as it was.
 */
#include "FbkArchive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace caskel {
namespace {

using namespace std::string_literals;

// Builds a one-byte length prefix followed by the text. This is valid only for texts under 255
// bytes, which is all these tests pass to it.
std::string text(const std::string& s) {
    return std::string(1, static_cast<char>(s.size())) + s;
}

// Two shortcuts show the full layout. The first object carries the class name, and the second only
// a short reference back to it. Loading the bytes gives back an equal list.
TEST(FbkArchive, BytesOfTheFormat) {
    EXPECT_EQ(StoreShortcuts({}), "\x00\x00"s);
    std::vector<CInetShortcut> two = {{"A", "http://a/", ""}, {"B", "http://b/", ""}};
    std::string expected = "\x02\x00"s + "\xFF\xFF\x01\x00\x0D\x00"s + "CInetShortcut" + "\x03\x00"s +
                           text("A") + text("http://a/") + text("") + "\x01\x80\x03\x00"s + text("B") +
                           text("http://b/") + text("");
    EXPECT_EQ(StoreShortcuts(two), expected);
    std::vector<CInetShortcut> back;
    std::string error;
    ASSERT_TRUE(LoadShortcuts(expected, back, error)) << error;
    EXPECT_EQ(back, two);
}

// Lengths from 255 up use longer escaped prefixes. Each case checks the bytes just before the URL
// text and that the list survives a round trip.
TEST(FbkArchive, LengthAndCountEscapes) {
    struct Case {
        size_t length;
        std::string prefix;
    } cases[] = {
        {254, "\xFE"s},
        {255, "\xFF\xFF\x00"s},
        {65533, "\xFF\xFD\xFF"s},
        {65534, "\xFF\xFF\xFF\xFE\xFF\x00\x00"s},  // 0xFFFE would be the Unicode marker
        {70000, "\xFF\xFF\xFF\x70\x11\x01\x00"s},
    };
    for (const Case& c : cases) {
        std::vector<CInetShortcut> one = {{"t", std::string(c.length, 'u'), ""}};
        std::string bytes = StoreShortcuts(one);
        // For title "t" this offset is 2 count bytes, plus 6 class header bytes, 13 for the class
        // name, 2 for the text count and 2 for the title. The URL's length prefix therefore starts
        // at offset 25.
        size_t at = 2 + 6 + 13 + 2 + 2;  // count, class, text count, title
        EXPECT_EQ(bytes.substr(at, c.prefix.size()), c.prefix) << c.length;
        std::vector<CInetShortcut> back;
        std::string error;
        ASSERT_TRUE(LoadShortcuts(bytes, back, error)) << c.length << " " << error;
        EXPECT_EQ(back, one);
    }
    // Counts from 65535 up switch to an escaped form with a four-byte count, built here low byte
    // first. 65534 still fits in the plain two-byte form.
    for (size_t n : {65534u, 65535u, 70000u}) {
        std::vector<CInetShortcut> many(n, CInetShortcut{"x", "", ""});
        std::string bytes = StoreShortcuts(many);
        std::string head = n < 65535 ? "\xFE\xFF"s
                                     : "\xFF\xFF"s + std::string(1, char(n & 0xFF)) + char((n >> 8) & 0xFF) +
                                           char(n >> 16) + '\0';
        EXPECT_EQ(bytes.substr(0, head.size()), head) << n;
        std::vector<CInetShortcut> back;
        std::string error;
        ASSERT_TRUE(LoadShortcuts(bytes, back, error)) << error;
        EXPECT_EQ(back.size(), n);
    }
}

// Titles and folders are converted to GBK on store and back to UTF-8 on load. The searched bytes
// are the two-character title preceded by its one-byte length of 4.
TEST(FbkArchive, TextsAreGbkInTheFile) {
    std::string bytes = StoreShortcuts({{"新闻", "http://x/", "网站\\中文"}});
    EXPECT_NE(bytes.find("\x04\xD0\xC2\xCE\xC5"s), std::string::npos);  // 新闻 in GBK
    std::vector<CInetShortcut> back;
    std::string error;
    ASSERT_TRUE(LoadShortcuts(bytes, back, error)) << error;
    EXPECT_EQ(back[0].title, "新闻");
    EXPECT_EQ(back[0].folder, "网站\\中文");
}

// One object after the count, with its class description unless told otherwise.
std::string file(const std::string& objects, uint16_t count = 1) {
    // Prepends a two-byte count, low byte first. Any class description has to be supplied inside
    // objects.
    return std::string(1, char(count & 0xFF)) + char(count >> 8) + objects;
}
const std::string kClass = "\xFF\xFF\x01\x00\x0D\x00"s + "CInetShortcut";
// Builds the text count followed by title, URL and folder, each with a one-byte length, so only
// short texts can be passed.
std::string texts(const std::string& title, const std::string& url = "u", const std::string& folder = "") {
    return "\x03\x00"s + text(title) + text(url) + text(folder);
}

// Each case must fail with an error and leave the one entry already in the list untouched, so a
// partly read file never adds shortcuts. The cases cover truncation, a wrong class or schema, and
// bad object or class references. They also cover Unicode texts, titles and folders that could
// leave the root, and a URL containing line breaks.
TEST(FbkArchive, HostileFilesAreRefusedWhole) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"count cut short", "\x01"s},
        {"count larger than the file", file(kClass + texts("a"), 500)},
        {"escaped count cut short", "\xFF\xFF\x01"s},
        {"other class", file("\xFF\xFF\x01\x00\x0D\x00"s + "CInetShortcuX" + texts("a"))},
        {"schema 2", file("\xFF\xFF\x02\x00\x0D\x00"s + "CInetShortcut" + texts("a"))},
        {"class name too long", file("\xFF\xFF\x01\x00\x40\x00"s + std::string(64, 'C') + texts("a"))},
        {"object reference", file(kClass + texts("a") + "\x02\x00"s, 2)},
        {"null object", file("\x00\x00"s + texts("a"))},
        {"class reference first", file("\x01\x80"s + texts("a"))},
        {"reference to another class", file(kClass + texts("a") + "\x02\x80"s + texts("b"), 2)},
        {"big object reference", file(kClass + texts("a") + "\xFF\x7F\x02\x00\x00\x00"s + texts("b"), 2)},
        {"class described twice", file(kClass + texts("a") + kClass + texts("b"), 2)},
        {"two texts", file(kClass + "\x02\x00"s + text("a") + text("u") + text("") + text(""))},
        {"Unicode text",
         file(kClass + "\x03\x00\xFF\xFE\xFF\x01"s + "a\0"s + text("u") + text("") + text(""))},
        {"text longer than the file", file(kClass + "\x03\x00\x10"s + "abc")},
        {"dot dot title", file(kClass + texts(".."))},
        {"dot title", file(kClass + texts("."))},
        {"slash in title", file(kClass + texts("a/b"))},
        {"backslash in title", file(kClass + texts("a\\b"))},
        {"NUL in title", file(kClass + texts("a\0b"s))},
        {"absolute folder", file(kClass + texts("a", "u", "\\etc"))},
        {"folder with dot dot", file(kClass + texts("a", "u", "x\\..\\..\\y"))},
        {"empty folder level", file(kClass + texts("a", "u", "x\\\\y"))},
        {"slash in folder", file(kClass + texts("a", "u", "x/../../y"))},
        {"trailing separator", file(kClass + texts("a", "u", "x\\"))},
        {"line break in URL",
         file(kClass + texts("a", "http://x/\r\n[InternetShortcut]\r\nURL=file:///etc"))},
        {"bad second object after a good one", file(kClass + texts("a") + "\x01\x80"s + texts(".."), 2)},
    };
    for (const Case& c : cases) {
        std::vector<CInetShortcut> list = {{"keep", "", ""}};
        std::string error;
        EXPECT_FALSE(LoadShortcuts(c.bytes, list, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        ASSERT_EQ(list.size(), 1u) << c.name;
        EXPECT_EQ(list[0].title, "keep") << c.name;
    }
    // What the format allows stays allowed: a big class tag, bytes after the list.
    std::vector<CInetShortcut> list;
    std::string error;
    // Loading stops after the counted objects, so the trailing bytes are ignored and both
    // shortcuts come back.
    EXPECT_TRUE(LoadShortcuts(
        file(kClass + texts("a") + "\xFF\x7F\x01\x00\x00\x80"s + texts("b"), 2) + "junk", list, error))
        << error;
    EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace caskel
