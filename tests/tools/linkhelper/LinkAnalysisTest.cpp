/*
 * Unit tests for the link helper's text and analysis functions. WriteJsonText and WriteJson
 * serialise json-c values with the tool's escaping and spacing, and MemberValues and
 * UnescapeSlashes work on that written text. ReplaceEncodedName and RouteAddress shape and sort
 * addresses, and AnalyseAnswer combines them to turn a server answer into three links, a file name
 * and a Sha1. Request building, command lines for download targets and the web-address filter come
 * last.
 */
#include <gtest/gtest.h>
#include <json.h>

#include <memory>

#include "tools/linkhelper/DownloadTarget.h"
#include "tools/linkhelper/JsonText.h"
#include "tools/linkhelper/LinkAnalysis.h"
#include "tools/linkhelper/TolletWindow.h"

namespace tollet {
namespace {

using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Owns the parsed object and releases it with json_object_put; text that json-c cannot parse gives
// a null pointer.
Json parse(const std::string& text) {
    return Json(json_tokener_parse(text.c_str()), json_object_put);
}

// Tags for the three lines in order; a host carrying two tags goes to the earlier one.
const TLineTags kTags = {"unicom.", "telecom.", "backup."};

TEST(TolletJsonText, EscapesAsTheSearchesExpect) {
    struct Case {
        std::string bytes, written;
    } cases[] = {
        {"a/b\\c\"d", R"("a\/b\\c\"d")"},
        {"\b\t\n\r", R"("\b\t\n\r")"},
        {"\f\x01\x1f", R"("\u000c\u0001\u001f")"},
        // GBK characters stay as they are, a trail byte with the backslash's code included
        {"\x87\x5c\xce\xc4", "\"\x87\x5c\xce\xc4\""},
        // a GB18030 four-byte character, whose third byte happens to be a quotation mark's code
        {"\x81\x30\x22\x30z", "\"\x81\x30\x22\x30z\""},
        // 0x80 and 0xFF are single bytes
        {"\x80/\xff/", "\"\x80\\/\xff\\/\""},
        // a character cut short by the end ends the text
        {"ab\x87", "\"ab\""},
        {"ab\x81\x30\x22", "\"ab\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteJsonText(c.bytes), c.written) << c.written;
}

TEST(TolletJsonText, WritesObjectsAndArraysWithTheToolsLayout) {
    // Members and elements are separated by comma and space, there are spaces inside braces and
    // brackets, and empty containers are written as { } and [ ].
    Json root = parse(R"({"State":true,"n":-12,"e":{},"a":[],"l":[1,"x",false],"o":{"k":null}})");
    EXPECT_EQ(
        WriteJson(root.get()),
        R"({ "State": true, "n": -12, "e": { }, "a": [ ], "l": [ 1, "x", false ], "o": { "k": null } })");
}

TEST(TolletJsonText, MemberValuesCollectAtAnyDepth) {
    Json root = parse(R"({"Message":"a\/b","x":{"Message":"deep"},"FileName":"f.txt","Code":7})");
    EXPECT_EQ(MemberValues(root.get(), "FileName"), "f.txt");
    // Matches at every depth are joined by quote, comma, space, quote, and each value keeps its
    // written form, so the parsed a/b comes back as a\/b.
    EXPECT_EQ(MemberValues(root.get(), "Message"), R"(a\/b", "deep)");
    EXPECT_EQ(MemberValues(root.get(), "Missing"), "");
}

TEST(TolletAnalysis, SlashRunsCollapseAsRepeatedReplacementWould) {
    // Replacing \/ with / until none remain turns \\\/ into / in three rounds. Backslashes not
    // followed by a slash, as in \c and the trailing pair, stay.
    EXPECT_EQ(UnescapeSlashes(R"(http:\/\/a\\\/b\c\\)"), R"(http://a/b\c\\)");
}

TEST(TolletAnalysis, EncodedNameIsReplacedAtMostTenTimesAndNeverWhenEmptyOrReversed) {
    std::string text = "file=E&key2=1 ";
    for (int i = 0; i < 11; ++i)
        text += "E ";
    // The name E sits between file= and &key2 and occurs twelve times. The first ten are replaced,
    // the one after file= and nine of the eleven after it, which leaves two E.
    const std::string replaced = ReplaceEncodedName(text, "N");
    EXPECT_EQ(replaced, "file=N&key2=1 N N N N N N N N N E E ");
    // an empty name would prefix the text ten times; a key in front of the name has no name at all
    EXPECT_EQ(ReplaceEncodedName("file=&key2=1 x", "N"), "file=&key2=1 x");
    EXPECT_EQ(ReplaceEncodedName("key2=1&file=E x", "N"), "key2=1&file=E x");
    EXPECT_EQ(ReplaceEncodedName("file=E x", "N"), "file=E x");
}

TEST(TolletAnalysis, RoutesByLineTagUnicomFirst) {
    // telecom.unicom.x carries two tags and goes to the first; a host with no tag keeps the line
    // passed as the third argument.
    EXPECT_EQ(RouteAddress("http://telecom.unicom.x/", kTags, lnBackup), lnUnicom);
    EXPECT_EQ(RouteAddress("http://backup.x/", kTags, lnUnicom), lnBackup);
    EXPECT_EQ(RouteAddress("http://other.x/", kTags, lnTelecom), lnTelecom);
    // an empty tag matches nothing
    EXPECT_EQ(RouteAddress("http://x/", {"", "", ""}, lnBackup), lnBackup);
}

// Builds an answer with State true, a FileName, a Sha1 and three DownloadUrl entries, of which
// only the third carries a UrlKey.
std::string answer(const std::string& name, const std::string& u1, const std::string& u2,
                   const std::string& u3) {
    return R"({"State":true,"FileName":")" + name + R"(","Sha1":"AB12","DownloadUrl":[{"Url":")" + u1 +
           R"("},{"Url":")" + u2 + R"("},{"Url":")" + u3 + R"(","UrlKey":"k3"}]})";
}

TEST(TolletAnalysis, ThreeAddressesWithThePlainFileName) {
    // the answer's writer escaped the trail byte 0x5C of the first character
    const std::string name = "\x87\x5c\x5c\xce\xc4.txt";
    // Each link arrives with escaped slashes and the name percent-encoded. It comes out unescaped
    // with the plain name in place of the encoded one and is routed to its line by host tag.
    const TAnalysis a = AnalyseAnswer(answer(name, R"(http:\/\/dl.unicom.x\/d?file=%87%5C.txt&key2=a)",
                                             R"(http:\/\/dl.telecom.x\/d?file=%87%5C.txt&key2=b)",
                                             R"(http:\/\/dl.backup.x\/d?file=%87%5C.txt&key2=c)"),
                                      kTags);
    EXPECT_FALSE(a.Refused);
    const std::string plain = "\x87\x5c\xce\xc4.txt";
    EXPECT_EQ(a.Links[lnUnicom], "http://dl.unicom.x/d?file=" + plain + "&key2=a");
    EXPECT_EQ(a.Links[lnTelecom], "http://dl.telecom.x/d?file=" + plain + "&key2=b");
    EXPECT_EQ(a.Links[lnBackup], "http://dl.backup.x/d?file=" + plain + "&key2=c");
    EXPECT_EQ(a.FileName, plain);
    EXPECT_EQ(a.Sha1, "AB12");
}

TEST(TolletAnalysis, AllOnOneLineLeavesTheOtherBoxesAndShowsTheLast) {
    // All three hosts carry the second tag, so they fill the same line one after another and the
    // last stays. The other two lines stay unset rather than empty.
    const TAnalysis a = AnalyseAnswer(
        answer("f", "http://telecom.1/f?file=x&key2=", "http://telecom.2/", "http://telecom.3/"), kTags);
    EXPECT_FALSE(a.Links[lnUnicom]);
    EXPECT_FALSE(a.Links[lnBackup]);
    EXPECT_EQ(a.Links[lnTelecom], "http://telecom.3/");
}

TEST(TolletAnalysis, RefusalIsStateFalseOrNoAddressListNotTheWordFalse) {
    // A refusal writes the Message into every line and leaves the file name empty. State true
    // without a DownloadUrl list, or with an empty one, and text that is not JSON are refusals as
    // well.
    const TAnalysis refused = AnalyseAnswer(R"({"State":false,"Message":"gone","Code":7})", kTags);
    EXPECT_TRUE(refused.Refused);
    for (const auto& link : refused.Links)
        EXPECT_EQ(link, "gone");
    EXPECT_EQ(refused.FileName, "");
    EXPECT_TRUE(AnalyseAnswer(R"({"State":true,"Message":"no list"})", kTags).Refused);
    EXPECT_TRUE(AnalyseAnswer(R"({"State":true,"DownloadUrl":[]})", kTags).Refused);
    EXPECT_TRUE(AnalyseAnswer("not json", kTags).Refused);
    EXPECT_EQ(AnalyseAnswer("", kTags).Links[lnUnicom], "");

    // The word false inside a file name or an address does not make the answer a refusal.
    const TAnalysis named = AnalyseAnswer(
        answer("false.txt", "http://unicom.a/false", "http://telecom.b/", "http://backup.c/"), kTags);
    EXPECT_FALSE(named.Refused);
    EXPECT_EQ(named.Links[lnUnicom], "http://unicom.a/false");
    EXPECT_EQ(named.FileName, "false.txt");
}

TEST(TolletAnalysis, MissingSeparatorsGiveEmptyAddressesNotNegativeCuts) {
    // With a single entry, the separators found between entries in a full answer are missing, and
    // every line comes out as empty text.
    const TAnalysis a = AnalyseAnswer(R"({"State":true,"DownloadUrl":[{"Url":"http://unicom.a/"}]})", kTags);
    EXPECT_EQ(a.Links[lnUnicom], "");
    EXPECT_EQ(a.Links[lnTelecom], "");
    EXPECT_EQ(a.Links[lnBackup], "");
}

TEST(TolletRequest, PickCodeIsTheLastPartAndIsPercentEncoded) {
    // The pick code is everything after the last slash, the whole text when there is no slash, and
    // empty when the address ends in one.
    EXPECT_EQ(PickCodeOf("http://site/file/abc"), "abc");
    EXPECT_EQ(PickCodeOf("abc"), "abc");
    EXPECT_EQ(PickCodeOf("http://site/file/"), "");
    // &, = and space become %26, %3D and %20, and each high byte is written separately as
    // uppercase %XX.
    EXPECT_EQ(BuildRequestAddress("http://h:1", "a&b=c \x87\x5c", "TOKEN"),
              "http://h:1/?ct=upload_api&ac=get_pick_code_info&pickcode=a%26b%3Dc%20%87%5C&checksum=TOKEN"
              "&version=1166");
}

TEST(TolletTargets, CommandLinesBecomeArgumentListsWithTheAddressInPlace) {
    // %u is replaced by the address inside its own argument, and a quoted part becomes one
    // argument without its quotes. With no %u the address is appended, and a %u inside the address
    // itself is not expanded again.
    EXPECT_EQ(CommandFor(SplitCommandLine(R"(mgr --add "%u" -q)"), "http://a/b c"),
              (std::vector<std::string>{"mgr", "--add", "http://a/b c", "-q"}));
    EXPECT_EQ(CommandFor(SplitCommandLine("\"/opt/my mgr/run\" --url=%u"), "ftp://x/%u"),
              (std::vector<std::string>{"/opt/my mgr/run", "--url=ftp://x/%u"}));
    EXPECT_EQ(CommandFor(SplitCommandLine("xdg-open"), "http://a/"),
              (std::vector<std::string>{"xdg-open", "http://a/"}));
    EXPECT_TRUE(SplitCommandLine("  ").empty());
    // A blank command line leaves nothing to run, so the target reports itself unavailable.
    EXPECT_FALSE(TCommandTarget("").Available());
}

TEST(TolletTargets, OnlyWebAndFtpAddressesAreHandedOn) {
    // http and https in any letter case and ftp pass when a host follows. Empty text, messages,
    // other schemes, a leading option and a bare scheme are refused.
    for (const char* good : {"http://a/x", "HTTPS://a/x?y=1", "ftp://a/b"})
        EXPECT_TRUE(IsWebAddress(good)) << good;
    for (const char* bad :
         {"", "文件已删除", "file:///etc/passwd", "javascript:alert(1)", "-x http://a/", "http://"})
        EXPECT_FALSE(IsWebAddress(bad)) << bad;
}

}  // namespace
}  // namespace tollet
