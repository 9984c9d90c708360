/*
 * Checks the client's small text, path, folder-walk, INI and desktop-registration helpers. Each
 * test builds its own inputs and temporary folders, so no test depends on another's state. The
 * desktop-entry test redirects the XDG data and config folders through scoped environment
 * variables. Registration then writes only under the temporary folder, and the mime list it edits
 * is the one the test seeded.
 */
#include "client/ui/ClientUtils.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

TEST(ClientUtils, UrlEncodeAndDecode) {
    // A space becomes '+', and escaped bytes use lowercase hex, so '~' comes out as %7e.
    EXPECT_EQ(UrlEncode("a b~"), "a+b%7e");
    // These punctuation marks, letters and digits pass through unchanged.
    EXPECT_EQ(UrlEncode("!$'()*-.@_AZaz09"), "!$'()*-.@_AZaz09");
    // Non-ASCII bytes are escaped one byte at a time, and so are the reserved '/', '?', '&' and
    // '='.
    EXPECT_EQ(UrlEncode("\xC4\xE3/?&="), "%c4%e3%2f%3f%26%3d");
    // Decoding accepts either hex case, turns '+' into a space and '%%' into one '%'. A malformed
    // escape (too short, at the very end, or not hex) empties the whole result instead of giving a
    // partly decoded one.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {{"%4A", "J"}, {"%4a", "J"}, {"a+b", "a b"},         {"100%%", "100%"}, {"%4", ""},
                 {"x%", ""},   {"%zz", ""},  {"%c4%E3", "\xC4\xE3"}, {"%4g1", ""},      {"plain", "plain"}};
    for (const Case& c : cases)
        EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
    // Every byte value 0..255, NUL included, so the round trip below covers the whole char range.
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
}

TEST(ClientUtils, SmallHelpers) {
    EXPECT_TRUE(IsDigitOrControlKey(u'0'));
    EXPECT_TRUE(IsDigitOrControlKey(u'9'));
    // Code 8 counts as a control key but 13 does not, so not every control code is accepted.
    EXPECT_TRUE(IsDigitOrControlKey(8));
    EXPECT_FALSE(IsDigitOrControlKey(13));
    EXPECT_FALSE(IsDigitOrControlKey(u'a'));
    // A fullwidth digit is rejected: only the ASCII digits '0'..'9' count.
    EXPECT_FALSE(IsDigitOrControlKey(u'０'));
    // An empty path stays empty instead of becoming "/".
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
    EXPECT_TRUE(IsDotDirectory("."));
    EXPECT_TRUE(IsDotDirectory(".."));
    // Only exactly "." and ".." match, not any run of dots.
    EXPECT_FALSE(IsDotDirectory("..."));
}

TEST(ClientUtils, FolderWalkDepthAndCancel) {
    test::TempFolder dir;
    std::string path = dir.path().string();
    // Each level holds one dot-named file and then gets a child folder. That gives .hidden0 in the
    // start folder, .hidden1..hidden5 in d1..d5, and an empty d6.
    for (int level = 0; level <= 5; ++level) {
        std::ofstream(path + "/.hidden" + std::to_string(level)) << "x";
        path += "/d" + std::to_string(level + 1);
        fs::create_directory(path);
    }
    std::vector<std::string> list;
    ListFilesRecursive(list, dir.path().string(), 4);
    // Depth 4 reaches five levels below the start folder.
    ASSERT_EQ(list.size(), 6u);
    // The start folder's file comes first and the deepest one last, and dot-named files are not
    // skipped.
    EXPECT_EQ(list.front(), dir / ".hidden0");
    EXPECT_NE(list.back().find("/d5/.hidden5"), std::string::npos);
    list.clear();
    // Depth 0 still lists the start folder and the one level below it: .hidden0 and d1/.hidden1.
    ListFilesRecursive(list, dir.path().string(), 0);
    EXPECT_EQ(list.size(), 2u);
    // A flag that is already set before the call stops the walk before any file is added.
    std::atomic<bool> cancel{true};
    list.clear();
    ListFilesRecursive(list, dir.path().string(), 4, &cancel);
    EXPECT_TRUE(list.empty());
}

TEST(ClientUtils, IniReadIsCutAt255Characters) {
    test::TempFolder dir;
    const std::string file = dir / "a.ini";
    // The write of 300 characters succeeds, and reading it back returns only the first 255.
    ASSERT_TRUE(WriteIniString(file, "S", "K", std::string(300, 'v')));
    EXPECT_EQ(ReadIniString(file, "S", "K", "d"), std::string(255, 'v'));
    // A missing key yields the default passed in.
    EXPECT_EQ(ReadIniString(file, "S", "Missing", "d"), "d");
}

TEST(ClientUtils, DesktopEntryHandsLinksToTheProgram) {
    test::TempFolder dir;
    test::ScopedEnv data("XDG_DATA_HOME", dir / "data");
    test::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    fs::create_directories(dir / "config");
    // Seeds an existing default so the test can check that registration keeps other entries.
    std::ofstream(dir / "config/mimeapps.list") << "[Default Applications]\ntext/html=browser.desktop\n";
    const auto entryText = [] {
        std::ifstream in(ClientDesktopEntryPath());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    {
        // A data folder set for this client goes with the links the desktop hands over.
        test::ScopedEnv dataDir("SORREL_DATA_DIR", "/home/u/$data");
        // The program is wrapped in /usr/bin/env with the quoted data-folder assignment. The '$'
        // is preceded by two backslashes in the file, because the C++ literal doubles each one
        // again.
        ASSERT_TRUE(RegisterClientDesktopEntry("/opt/Sorrel"));
        EXPECT_NE(
            entryText().find("Exec=/usr/bin/env \"SORREL_DATA_DIR=/home/u/\\\\$data\" \"/opt/Sorrel\" %u\n"),
            std::string::npos)
            << entryText();
    }
    // With the variable unset, Exec names the program alone.
    test::ScopedEnv noDataDir("SORREL_DATA_DIR", nullptr);
    ASSERT_TRUE(RegisterClientDesktopEntry("/opt/my \"apps\"/100%/Sorrel"));
    const std::string text = entryText();
    // Inside the quoted path each '"' is written as two backslashes and a quote. The '%' is
    // doubled so it cannot be read as a field code like the trailing %u.
    EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"apps\\\\\"/100%%/Sorrel\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/sorrel;\n"), std::string::npos);
    TIniFile mime(dir / "config/mimeapps.list");
    // Registration makes sorrel.desktop the default for the sorrel scheme and leaves the seeded
    // text/html entry as it was.
    EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/sorrel", ""), "sorrel.desktop");
    EXPECT_EQ(mime.ReadString("Default Applications", "text/html", ""), "browser.desktop");
    // A newline in the program path makes registration fail.
    EXPECT_FALSE(RegisterClientDesktopEntry("/opt/new\nline/Sorrel"));
}

}  // namespace
}  // namespace sorrel
