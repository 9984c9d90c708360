/*
 * Checks the helpers that use the process-wide net disk host settings: pick code extraction from
 * bare codes and file page addresses, the pattern match behind it, and recognizing site and
 * download addresses. It also covers reading those settings from the NetDisk section of an ini
 * file, the hexadecimal test for pick code text, and decoding numeric HTML character entities. The
 * fixture installs fixed hosts in SetUp and puts the previous ones back in TearDown, since every
 * function here reads the shared setting.
 */
#include "common/Common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/IniFile.h"

namespace sorrel {
namespace {

// Hosts as a deployment would name them; no test here connects anywhere.
class NetDiskNames : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = NetDiskHosts();
        // Saving first matters because the hosts are global; without the restore in TearDown these
        // values would leak into later tests.
        SetNetDiskHosts({"u.varro.test", "api.varro.test", "varro.test", ""});
    }
    void TearDown() override { SetNetDiskHosts(saved_); }

private:
    TNetDiskHosts saved_;
};

struct PickCase {
    const char* text;
    const char* code;  // GetPickCodeFromUrl with the code flag
    const char* page;  // without it
};

TEST_F(NetDiskNames, PickCodesFromCodesAndPageAddresses) {
    // With the code flag the bare code comes back trimmed and lowercased; without it the code is
    // placed in the site's file page address. Text that is neither a code nor a file page of the
    // site host gives an empty result in both modes, for example "f1xyz99" with its non-hex
    // letters and "t12345", one character short of seven.
    const PickCase cases[] = {
        {"abcd1234", "abcd1234", "http://u.varro.test/file/abcd1234"},
        {"  ABCD1234 ", "abcd1234", "http://u.varro.test/file/abcd1234"},
        {"HTTP://U.VARRO.TEST/FILE/ABCD1234", "abcd1234", "http://u.varro.test/file/abcd1234"},
        {"http://u.varro.test/file/k2v9w8x7y6z5", "k2v9w8x7y6z5", "http://u.varro.test/file/k2v9w8x7y6z5"},
        // the older form: f or t, a digit, hexadecimal digits, 7 to 10 characters in all
        {"f1a2b3c4", "f1a2b3c4", "http://u.varro.test/file/f1a2b3c4"},
        {"http://u.varro.test/file/t1abcdef", "t1abcdef", "http://u.varro.test/file/t1abcdef"},
        {"f1xyz99", "", ""},
        {"t12345", "", ""},
        // other hosts, folders and forms
        {"http://other.example/file/abcd1234", "", ""},
        {"http://u.varro.test/files/abcd1234", "", ""},
        {"ftp://u.varro.test/file/abcd1234", "", ""},
        {"abcdefghijklmnopqrstu", "", ""},
        {"ab-cd", "", ""},
        {"abc", "", ""},
        {"", "", ""},
        // a page address that passes the host test but not the expression gives no code, never "http"
        {"http://u.varro.test.evil.example/file/abcd1234", "", ""},
        {"http://u2.varro.test/file/abcd1234", "", ""},
        {"http://u.varro.test/file/abcd1234?x=1", "", ""},
    };
    for (const PickCase& c : cases) {
        EXPECT_EQ(GetPickCodeFromUrl(c.text, true), c.code) << c.text;
        EXPECT_EQ(GetPickCodeFromUrl(c.text, false), c.page) << c.text;
    }
}

TEST_F(NetDiskNames, ExpressionTakesTheSiteHostLiterally) {
    EXPECT_EQ(MatchPickCode("http://u.varro.test/file/abcd1234", false), "abcd1234");
    EXPECT_EQ(MatchPickCode("http://u.varro.test/file/abcd1234", true), "http://u.varro.test/file/abcd1234");
    EXPECT_EQ(MatchPickCode("abcd1234", true), "http://u.varro.test/file/abcd1234");
    // unescaped dots would let any character stand for them
    EXPECT_EQ(MatchPickCode("http://uxvarro-test/file/abcd1234", false), "");
    // The expression must match the whole text, so anything after the address makes it fail.
    EXPECT_EQ(MatchPickCode("http://u.varro.test/file/abcd1234 http://x", false), "");
}

TEST_F(NetDiskNames, ReplacingTheHostsTakesEffectAtOnce) {
    SetNetDiskHosts({"127.0.0.1:6780", "127.0.0.1:6780", "", ""});
    // The file page address is built from the current site host on each call, so the new host
    // shows at once.
    EXPECT_EQ(FilePageBase(), "http://127.0.0.1:6780/file/");
    EXPECT_EQ(GetPickCodeFromUrl("abcd1234", false), "http://127.0.0.1:6780/file/abcd1234");
    EXPECT_EQ(GetPickCodeFromUrl("http://127.0.0.1:6780/file/abcd1234", true), "abcd1234");
    // The port is part of the comparison, so 6781 does not match 6780, and the old site host is no
    // longer recognized.
    EXPECT_EQ(GetPickCodeFromUrl("http://127.0.0.1:6781/file/abcd1234", true), "");
    EXPECT_EQ(GetPickCodeFromUrl("http://u.varro.test/file/abcd1234", true), "");
}

TEST_F(NetDiskNames, SessionCookieGoesOnlyToNetDiskHosts) {
    EXPECT_TRUE(IsNetDiskAddress("http://u.varro.test/?ct=upload_api"));
    EXPECT_TRUE(IsNetDiskAddress("https://api.varro.test/?ct=upload_api"));
    // A configured host without a port accepts any port, as 8080 shows, while a host configured
    // with a port must match it, as 6781 shows below.
    EXPECT_TRUE(IsNetDiskAddress("http://u.varro.test:8080/x"));
    EXPECT_FALSE(IsNetDiskAddress("http://mirror.example/file.bin"));
    // Any subdomain of the page domain counts, but the domain must end the host name and begin
    // after a dot.
    EXPECT_TRUE(IsNetDiskAddress("http://dl.varro.test/x"));
    EXPECT_FALSE(IsNetDiskAddress("http://varro.test.evil.example/"));
    EXPECT_FALSE(IsNetDiskAddress("http://u.varro.test.evil.example/"));
    EXPECT_FALSE(IsNetDiskAddress("http://evilvarro.test/"));
    EXPECT_FALSE(IsNetDiskAddress("not an address"));
    SetNetDiskHosts({"127.0.0.1:6780", "127.0.0.2:6780", "", ""});
    EXPECT_TRUE(IsNetDiskAddress("http://127.0.0.2:6780/ip/"));
    EXPECT_FALSE(IsNetDiskAddress("http://127.0.0.1:6781/"));
    EXPECT_FALSE(IsNetDiskAddress("http://127.0.0.3:6780/"));
}

TEST_F(NetDiskNames, OwnDownloadHostsByEitherDomain) {
    TNetDiskHosts hosts = NetDiskHosts();
    // The download domain matches with any subdomain and in any case, and the site host's own
    // addresses count too.
    hosts.DownloadDomain = "cdn-varro.test";
    SetNetDiskHosts(hosts);
    EXPECT_TRUE(IsNetDiskDownloadAddress("http://dl1.CDN-VARRO.test/f.bin"));
    EXPECT_TRUE(IsNetDiskDownloadAddress("http://u.varro.test/down/f.bin"));
    EXPECT_FALSE(IsNetDiskDownloadAddress("http://mirror.example/f.bin"));
    SetNetDiskHosts({});
    EXPECT_FALSE(IsNetDiskDownloadAddress("http://127.0.0.1/f.bin"));  // unset domains match nothing
}

TEST(NetDiskHostSettings, ReadFromTheNetDiskSection) {
    // The process id in the name keeps parallel runs from sharing the file.
    const auto file = std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(getpid()) + ".ini");
    std::ofstream(file)
        << "[NetDisk]\nSiteHost=u.varro.test\nPageDomain=varro.test\nDownloadDomain=dl.test\n";
    const TNetDiskHosts hosts = ReadNetDiskHosts(TIniFile(file.string()));
    std::filesystem::remove(file);
    EXPECT_EQ(hosts.SiteHost, "u.varro.test");
    EXPECT_EQ(hosts.ApiHost, TNetDiskHosts{}.ApiHost);  // the loopback stand-in unless set
    EXPECT_EQ(hosts.PageDomain, "varro.test");
    EXPECT_EQ(hosts.DownloadDomain, "dl.test");
}

TEST(PickCodeText, IsHexadecimal) {
    EXPECT_TRUE(IsPickCodeText("0123456789abcdefABCDEF"));
    EXPECT_FALSE(IsPickCodeText("abcg"));
    EXPECT_FALSE(IsPickCodeText("ab cd"));
}

TEST(HtmlCharEntities, DecodesPrintableAsciiOnly) {
    // Only decimal entities for codes 32 to 126 are decoded, with leading zeros accepted. Larger
    // or smaller codes, hexadecimal forms and entities without digits stay as text.
    const std::pair<const char*, const char*> cases[] = {
        {"&#65;&#66;", "AB"},
        {"&#20320;", "&#20320;"},
        {"x&#20320;y&#65;z&#65;", "x&#20320;yAzA"},
        {"&#32;&#126;&#31;&#127;", " ~&#31;&#127;"},
        {"a;b&#65;", "a;bA"},
        {"&#x41;&#abc;&#;", "&#x41;&#abc;&#;"},
        {"&#065;", "A"},
        {"no entity", "no entity"},
        {"&#38;#65;", "A"},  // the decoded ampersand forms a new entity, which is decoded too
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DecodeHtmlCharEntities(in), out) << in;
    // The first entity is skipped because its code is out of range, and text without the closing
    // semicolon is no entity.
    EXPECT_EQ(FindHtmlCharEntity("a&#20320;b&#66;"), "&#66;");
    EXPECT_EQ(FindHtmlCharEntity("&#65"), "");
}

}  // namespace
}  // namespace sorrel
