/*
 * Tests the address helpers: TURLResolve splitting an address into parts, the string helpers
 * FindLastText and CutToken, the download and file-link checks, net disk page matching,
 * ExtractEnclosed and the login check. Two tests touch process-wide state, the net disk hosts and
 * R_UserInfo, and put it back before returning, so test order does not matter.
 */
#include "client/links/URLResolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Common.h"

namespace sorrel {
namespace {

TEST(URLResolve, SplitsEveryPartOfAFullAddress) {
    const TURLResolve u("http://user:pw@host.example:8080/dir/sub/file.zip?a=1&b=2#frag");
    EXPECT_EQ(u.Protocol, "http");
    EXPECT_EQ(u.UserName, "user");
    EXPECT_EQ(u.Password, "pw");
    EXPECT_EQ(u.Host, "host.example");
    EXPECT_EQ(u.Port, "8080");
    // Path keeps both its leading and trailing slash, and Document is only the last segment;
    // Params keeps its "?" while Bookmark drops the "#".
    EXPECT_EQ(u.Path, "/dir/sub/");
    EXPECT_EQ(u.Document, "file.zip");
    EXPECT_EQ(u.Params, "?a=1&b=2");
    EXPECT_EQ(u.Bookmark, "frag");
}

TEST(URLResolve, EdgeShapes) {
    struct Case {
        const char* address;
        const char* protocol;
        const char* host;
        const char* path;
        const char* document;
        const char* params;
        const char* bookmark;
    };
    // Without "://" the whole text up to the document is the path and the host stays empty.
    // Backslashes read as slashes. A "=" after the document name starts Params even with no "?",
    // so "b.cgi=1/x" gives document "b.cgi" and params "=1/x". An empty user part before "@"
    // leaves the host intact.
    const std::vector<Case> cases = {
        {"host/dir/a.bin?x", "", "", "host/dir/", "a.bin", "?x", ""},
        {"http://host", "http", "host", "/", "", "", ""},
        {"http:\\\\host\\dir\\a.bin", "http", "host", "/dir/", "a.bin", "", ""},
        {"http://host/a/b.cgi=1/x", "http", "host", "/a/", "b.cgi", "=1/x", ""},
        {"ftp://h/a.bin#top", "ftp", "h", "/", "a.bin", "", "top"},
        {"http://h/p?q#b", "http", "h", "/", "p", "?q", "b"},
        {"http://@h/", "http", "h", "/", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const TURLResolve u(c.address);
        EXPECT_EQ(u.Protocol, c.protocol);
        EXPECT_EQ(u.Host, c.host);
        EXPECT_EQ(u.Path, c.path);
        EXPECT_EQ(u.Document, c.document);
        EXPECT_EQ(u.Params, c.params);
        EXPECT_EQ(u.Bookmark, c.bookmark);
    }
    // URI is rebuilt with forward slashes rather than kept as the raw text.
    EXPECT_EQ(TURLResolve("http:\\\\host\\a").URI, "http://host/a");
    EXPECT_EQ(TURLResolve("ftp://:pw@h/").Password, "");  // no user name, no password
}

TEST(URLResolve, FindLastTextAndCutToken) {
    // The result is the 1-based position of the last match and 0 for none; -1 searches the whole
    // text. For "a/b/c", a limit of 3 excludes the slash at index 3 and finds the one at index 1,
    // giving 2. The "B" row shows matching ignores case and a limit past the end is accepted.
    EXPECT_EQ(FindLastText("/", "a/b/c", -1), 4u);
    EXPECT_EQ(FindLastText("/", "a/b/c", 3), 2u);
    EXPECT_EQ(FindLastText("B", "abcb", 99), 4u);
    EXPECT_EQ(FindLastText("x", "abc", -1), 0u);
    std::string t = "a:b:c";
    // CutToken returns the text before the first delimiter and leaves the text after it; with no
    // delimiter it returns everything and empties the input.
    EXPECT_EQ(CutToken(t, ":"), "a");
    EXPECT_EQ(t, "b:c");
    std::string none = "abc";
    EXPECT_EQ(CutToken(none, ":"), "abc");
    EXPECT_EQ(none, "");
}

TEST(URLResolve, DownloadAddressChecks) {
    struct Case {
        std::string text;
        bool download;
        bool manager;
    };
    // http, https and ftp addresses count only with something after the host, regardless of case
    // and surrounding spaces. Any control character, C1 control, bidi mark, invisible code point
    // or invalid UTF-8 byte refuses the address. The qqdl row with a bidi mark shows
    // IsManagerSchemeUrl judges the scheme alone while IsDownloadUrl still refuses.
    const std::vector<Case> cases = {
        {"http://h/a.zip", true, false},
        {"  HTTPS://h/a  ", true, false},
        {"ftp://h/", true, false},
        {"http://h", false, false},
        {"ftp://h", false, false},
        {"thunder://QUFodHRw", true, true},
        {"flashget://abc", true, true},
        {"qqdl://abc", true, true},
        {"sorrel://|file|a.bin|1|" + std::string(40, 'A') + "|", true, true},
        {"http://h/a\r\nhttp://h/b", false, false},
        {"http://h/a\nb", false, false},
        {"http://h/a\tb", false, false},
        {"http://h/a\x1b[2Jb", false, false},
        {"http://h/a\x7f", false, false},
        {"http://h/a\r", false, false},
        // C1 controls, line and paragraph separators and direction marks, as UTF-8.
        {"http://h/a\u0085b", false, false},
        {"http://h/a\u0099b", false, false},
        {"http://h/a\u2028b", false, false},
        {"http://h/a\u2029b", false, false},
        {"http://h/\u202Egnp.exe", false, false},
        {"http://h/\u202A\u202B\u202C\u202D", false, false},
        {"http://h/a\u2066b\u2069", false, false},
        {"http://h/a\u200Fb", false, false},
        {"qqdl://\u202Eabc", false, true},
        // Code points that draw nothing: the address on screen would hide them.
        {"http://h/a\u200Bb.exe", false, false},
        {"http://h/a\u200C\u200Db", false, false},
        {"http://h/a\u2060b", false, false},
        {"http://h/a\u2061\u2064b", false, false},
        {"http://h/\uFEFFa", false, false},
        {"http://h/a\u00ADb", false, false},
        {"http://h/a\u034Fb", false, false},
        {"http://h/a\u180Eb", false, false},
        {"http://h/a\uFE0Fb", false, false},
        {"http://h/a\U000E0041b", false, false},
        {"http://h/a\uFFF9b\uFFFAc\uFFFBd", false, false},  // interlinear annotation marks
        {"http://h/a\uFFFBb", false, false},
        {"http://h/a\x85"
         "b",
         false, false},  // not UTF-8: no telling what it shows as
        {"http://h/\u4E2D\u6587\u00E9.zip", true, false},
        {"http://h/\u00A0\u00AE\u2030\u2070\uFE10\uFFFC.zip", true,
         false},  // neighbours of the refused ranges
        {"mailto://h/a", false, false},
        {"/local/path", false, false},
        {"file:///local/path", false, false},
        {"javascript:alert(1)", false, false},
        {"javascript://h/%0Aalert(1)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsDownloadUrl(c.text), c.download);
        EXPECT_EQ(IsManagerSchemeUrl(c.text), c.manager);
    }
}

TEST(URLResolve, FileLinkShape) {
    const std::string hash(40, 'a');
    struct Case {
        std::string text;
        bool ok;
    };
    // The shape is scheme, "file", a non-empty name, a size of digits only, and a hash of exactly
    // 40 characters between bars. The scheme and the "file" tag ignore case.
    const std::vector<Case> cases = {
        {"sorrel://|file|a.bin|0|" + hash + "|", true},
        {"SORREL://|FILE|电影.avi|12345|" + hash + "|", true},
        {"sorrel://|file||1|" + hash + "|", false},
        {"sorrel://|file|a.bin|-1|" + hash + "|", false},
        {"sorrel://|file|a.bin|x|" + hash + "|", false},
        {"sorrel://|file|a.bin|1|" + hash.substr(1) + "|", false},
        {"sorrel://|file|a.bin|1|" + hash + "a|", false},
        {"http://|file|a.bin|1|" + hash + "|", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsFileLink(c.text), c.ok);
    }
}

TEST(URLResolve, NetDiskFilePageOnTheSiteHostOnly) {
    // The hosts are process-wide, so they are saved and restored; failed EXPECTs do not return
    // early, so the restore always runs.
    const TNetDiskHosts saved = NetDiskHosts();
    TNetDiskHosts hosts = saved;
    hosts.SiteHost = "127.0.0.1:6780";
    SetNetDiskHosts(hosts);
    // Host and port must equal SiteHost exactly. The "file" segment ignores case, but "files" does
    // not match.
    EXPECT_TRUE(IsNetDiskFilePage("http://127.0.0.1:6780/file/abcd1234"));
    EXPECT_TRUE(IsNetDiskFilePage("http://127.0.0.1:6780/FILE/abcd1234"));
    EXPECT_FALSE(IsNetDiskFilePage("http://127.0.0.1:6781/file/abcd1234"));
    EXPECT_FALSE(IsNetDiskFilePage("http://127.0.0.1:6780/files/abcd1234"));
    EXPECT_FALSE(IsNetDiskFilePage("http://127.0.0.2:6780/file/abcd1234"));
    SetNetDiskHosts(saved);
}

TEST(URLResolve, ExtractEnclosedCollectsQuotedPieces) {
    std::vector<std::string> list = {"old"};
    // The list is cleared before it is filled, so "old" is gone.
    EXPECT_TRUE(ExtractEnclosed("x \"a b\" y \"c\" z", '"', '"', &list));
    EXPECT_EQ(list, (std::vector<std::string>{"a b", "c"}));
    EXPECT_TRUE(ExtractEnclosed("abc]def", '[', ']', &list));
    EXPECT_EQ(list, (std::vector<std::string>{"abc"}));
    EXPECT_FALSE(ExtractEnclosed("no quotes", '"', '"', &list));
    EXPECT_TRUE(list.empty());
    // A null list gives false even when a quoted piece is present.
    EXPECT_FALSE(ExtractEnclosed("\"a\"", '"', '"', nullptr));
    // Unpaired delimiters: the walk alternates as it always has.
    EXPECT_TRUE(ExtractEnclosed("\"a\" \"b", '"', '"', &list));
    EXPECT_EQ(list, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(ExtractEnclosed("]]", '[', ']', &list));
    EXPECT_EQ(list, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(ExtractEnclosed("[a]b]c[d", '[', ']', &list));
    EXPECT_EQ(list, (std::vector<std::string>{"a"}));
}

TEST(URLResolve, LoggedInFollowsTheUserRecord) {
    // R_UserInfo is shared, so it is cleared before and after the test to make the result
    // independent of other tests.
    R_UserInfo.Clear();
    EXPECT_FALSE(IsUserLoggedIn());
    TUserInfo info;
    info.UserId = 42;
    R_UserInfo.Set(info);
    EXPECT_TRUE(IsUserLoggedIn());
    R_UserInfo.Clear();
}

}  // namespace
}  // namespace sorrel
