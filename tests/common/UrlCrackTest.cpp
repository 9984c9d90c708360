/*
 * Table-driven tests of the address helpers: TUrlCrack splits an address into scheme code, scheme
 * name, host, port, user, password, path, folder, file name and extra info, with optional
 * percent-decoding, and refuses anything that breaks its length or syntax rules by leaving every
 * field empty. CombineUrl resolves a relative reference against an absolute base. GetCookie reads
 * through whatever source SetCookieSource installed. NetworkConnectedFrom judges connectivity from
 * interface records and route-table text, and ForceNetworkConnected can override
 * IsNetworkConnected. SCOPED_TRACE names the failing row in each loop.
 */
#include "common/UrlCrack.h"

#include <gtest/gtest.h>

#include <string>

namespace sorrel {
namespace {

// One expected split per row, in the order the loop checks it; scheme is the numeric code the
// cracker reports, and the svn row shows -1 for a scheme it does not know.
struct CrackCase {
    std::string url;
    bool decode;
    int32_t scheme;
    std::string schemeName, host;
    uint16_t port;
    std::string user, password, path, folder, fileName, extra;
};

TEST(UrlCrack, CracksAddressesIntoTheirParts) {
    // An empty port ("h:") falls back to the default 80. Folder keeps its trailing slash and
    // FileName is what follows it. ftp with no user gets "anonymous" and kAnonymousFtpPassword,
    // but a user with no password gets an empty one. The IPv6 host loses its brackets. mailto has
    // no host or port, and its remainder becomes Path. "%D6%D0" decodes to the same UTF-8 bytes as
    // the row before it, and "%00" stays encoded in the path while "?q=%41" decodes in the extra
    // info.
    const CrackCase cases[] = {
        {"http://h/a/b.zip?x=1", false, 3, "http", "h", 80, "", "", "/a/b.zip", "/a/", "b.zip", "?x=1"},
        {"HTTPS://Host.example:8443/f.bin#top", false, 4, "https", "Host.example", 8443, "", "", "/f.bin",
         "/", "f.bin", "#top"},
        {"http://h", false, 3, "http", "h", 80, "", "", "", "", "", ""},
        {"http://h:/x", false, 3, "http", "h", 80, "", "", "/x", "/", "x", ""},
        {"http://u:p@h:81/d/", false, 3, "http", "h", 81, "u", "p", "/d/", "/d/", "", ""},
        {"http://h/a%20b.txt", true, 3, "http", "h", 80, "", "", "/a b.txt", "/", "a b.txt", ""},
        {"http://h/a%20b.txt", false, 3, "http", "h", 80, "", "", "/a%20b.txt", "/", "a%20b.txt", ""},
        {"http://h/%E4%B8%AD.txt", true, 3, "http", "h", 80, "", "", "/\xE4\xB8\xAD.txt", "/",
         "\xE4\xB8\xAD.txt", ""},
        {"http://h/%D6%D0.txt", true, 3, "http", "h", 80, "", "", "/\xE4\xB8\xAD.txt", "/",
         "\xE4\xB8\xAD.txt", ""},
        {"http://h/a%00b?q=%41", true, 3, "http", "h", 80, "", "", "/a%00b", "/", "a%00b", "?q=A"},
        {"ftp://h/pub/f.iso", false, 1, "ftp", "h", 21, "anonymous", std::string(kAnonymousFtpPassword),
         "/pub/f.iso", "/pub/", "f.iso", ""},
        {"ftp://me:secret@h:2121/f", false, 1, "ftp", "h", 2121, "me", "secret", "/f", "/", "f", ""},
        {"ftp://me@h/f", false, 1, "ftp", "h", 21, "me", "", "/f", "/", "f", ""},
        {"http://[::1]:8080/x", false, 3, "http", "::1", 8080, "", "", "/x", "/", "x", ""},
        {"gopher://h/", false, 2, "", "h", 70, "", "", "/", "/", "", ""},
        {"mailto:someone@h", false, 7, "", "", 0, "", "", "someone@h", "", "", ""},
        {"svn://h:3690/repo", false, -1, "", "h", 3690, "", "", "/repo", "/", "repo", ""},
    };
    // Url must keep the input exactly as given, even when decoding changes Path and FileName.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const TUrlCrack u(c.url, c.decode);
        EXPECT_EQ(u.Url, c.url);
        EXPECT_EQ(u.Scheme, c.scheme);
        EXPECT_EQ(u.SchemeName, c.schemeName);
        EXPECT_EQ(u.Host, c.host);
        EXPECT_EQ(u.Port, c.port);
        EXPECT_EQ(u.UserName, c.user);
        EXPECT_EQ(u.Password, c.password);
        EXPECT_EQ(u.Path, c.path);
        EXPECT_EQ(u.Folder, c.folder);
        EXPECT_EQ(u.FileName, c.fileName);
        EXPECT_EQ(u.ExtraInfo, c.extra);
    }
}

TEST(UrlCrack, RefusedAddressesLeaveEveryFieldEmpty) {
    // 2083 characters crack when every part fits its buffer; one more character is refused.
    const std::string longest =
        "http://" + std::string(74, 'h') + "/" + std::string(1000, 'p') + "?" + std::string(1000, 'q');
    // 7 + 74 + 1 + 1000 + 1 + 1000 = 2083, so this assert guards the arithmetic that the
    // one-character-longer refused row relies on.
    ASSERT_EQ(longest.size(), 2083u);
    EXPECT_EQ(TUrlCrack(longest).Host.size(), 74u);
    // Each row breaks one rule: total length 2084, empty text, no scheme, a single slash, a
    // non-digit port, a port above 65535, an unclosed bracket, a scheme starting with a digit, a
    // 256-character host, a 128-character user, extra info of 1024 characters counting the '?',
    // and a path of 2048 counting the '/'.
    const std::string refused[] = {
        longest + "q",
        "",
        "www.example.com/a.zip",
        "http:/h/x",
        "http://h:80x/",
        "http://h:65536/",
        "http://[::1/",
        "1http://h/",
        "http://" + std::string(256, 'h') + "/",
        "http://" + std::string(128, 'u') + "@h/",
        "http://h/?" + std::string(1023, 'q'),
        "http://h/" + std::string(2047, 'p'),
    };
    // A refusal resets the object rather than leaving partial parts, and Scheme reads 0 here, not
    // the -1 of an unknown scheme.
    for (const auto& url : refused) {
        SCOPED_TRACE(url.substr(0, 40));
        TUrlCrack u(url, true);
        EXPECT_EQ(u.Url, "");
        EXPECT_EQ(u.Host, "");
        EXPECT_EQ(u.Path, "");
        EXPECT_EQ(u.Port, 0);
        EXPECT_EQ(u.Scheme, 0);
        EXPECT_EQ(u.UserName, "");
        EXPECT_EQ(u.ExtraInfo, "");
    }
    // One below each limit still cracks: 255 host characters, and 1023 extra-info characters
    // including the '?'.
    EXPECT_EQ(TUrlCrack("http://" + std::string(255, 'h') + "/").Host.size(), 255u);
    EXPECT_EQ(TUrlCrack("http://h/?" + std::string(1022, 'q')).ExtraInfo.size(), 1023u);

    // A new crack of a bad address clears what the last one left.
    TUrlCrack u("http://u:p@h/x?y");
    // Crack returns false and also clears the fields that the constructor's earlier successful
    // crack filled.
    EXPECT_FALSE(u.Crack("nonsense"));
    EXPECT_EQ(u.Host, "");
    EXPECT_EQ(u.UserName, "");
    EXPECT_EQ(u.FileName, "");
}

TEST(UrlCrack, CombinesRelativeAddresses) {
    // The base and examples of RFC 3986 section 5.4, and the redirects the clients meet.
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<std::string, std::string> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g/../h", "http://a/b/c/h"},
        {"http://other/x.zip", "http://other/x.zip"},
    };
    // Dot segments are removed, ".." never climbs above the root, a reference with its own scheme
    // comes back unchanged, and an empty reference gives the base with its query.
    for (const auto& [relative, expected] : cases)
        EXPECT_EQ(TUrlCrack::CombineUrl(base, relative), expected) << relative;

    // An absolute path replaces the whole base path, and a base with no path gets a '/' before the
    // name.
    EXPECT_EQ(TUrlCrack::CombineUrl("http://h/a/b", "/next"), "http://h/next");
    EXPECT_EQ(TUrlCrack::CombineUrl("http://h", "f.zip"), "http://h/f.zip");
    // A base that is not absolute, or a result too long for the buffer, gives the relative address back.
    EXPECT_EQ(TUrlCrack::CombineUrl("/only/a/path", "x"), "x");
    const std::string longName(2040, 'n');
    EXPECT_EQ(TUrlCrack::CombineUrl("http://h/", longName), longName);
}

TEST(UrlCrack, CookiesComeFromTheCookieSource) {
    // This expects an empty result while no cookie source is set in this test.
    EXPECT_EQ(TUrlCrack::GetCookie("http://h/", ""), "");
    SetCookieSource([](const std::string& url) {
        return url.rfind("http://h/", 0) == 0 ? std::string("sid=abc; theme=dark ;lang=zh") : std::string();
    });
    // The raw text has uneven spaces around ';', and GetCookie rejoins the pairs with "; ". A name
    // selects a single "name=value" pair, and a name or address the source does not match gives an
    // empty string.
    EXPECT_EQ(TUrlCrack::GetCookie("http://h/x", ""), "sid=abc; theme=dark; lang=zh");
    EXPECT_EQ(TUrlCrack::GetCookie("http://h/x", "theme"), "theme=dark");
    EXPECT_EQ(TUrlCrack::GetCookie("http://h/x", "none"), "");
    EXPECT_EQ(TUrlCrack::GetCookie("http://other/", ""), "");
    // A null source turns lookups back into empty results, so later tests do not see this lambda.
    SetCookieSource(nullptr);
    EXPECT_EQ(TUrlCrack::GetCookie("http://h/x", ""), "");
}

TEST(UrlCrack, OnlineNeedsAnUpInterfaceWithADefaultRoute) {
    // Rows use the kernel route-table text layout. Only eth0 has a row whose Destination is zero,
    // and the wlan0 case below treats that as the default route.
    const std::string routes =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t0000000A\t00000000\t0001\t0\t0\t100\t000000FF\t0\t0\t0\n";
    // Builds an interface record, setting Up and Running together from one flag.
    auto iface = [](std::string name, bool up, bool loopback, uint32_t address) {
        TNetInterface i;
        i.Name = std::move(name);
        i.Up = i.Running = up;
        i.Loopback = loopback;
        i.Address = address;
        return i;
    };
    // Connectivity needs an interface that is up, is not loopback, and has a default route under
    // its name. The lo-only case fails even with a zero-destination row, and no interfaces with no
    // route text also fails.
    EXPECT_TRUE(NetworkConnectedFrom(
        {iface("lo", true, true, 0x0100007F), iface("eth0", true, false, 0x0502A8C0)}, routes));
    EXPECT_FALSE(NetworkConnectedFrom({iface("eth0", false, false, 0x0502A8C0)}, routes));  // down
    EXPECT_FALSE(
        NetworkConnectedFrom({iface("wlan0", true, false, 0x0500000A)}, routes));  // no default route
    EXPECT_FALSE(NetworkConnectedFrom({iface("lo", true, true, 0x0100007F)},
                                      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                      "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n"));
    EXPECT_FALSE(NetworkConnectedFrom({}, ""));

    // The forced value overrides whatever detection would say, and std::nullopt at the end removes
    // the override so other tests are unaffected.
    ForceNetworkConnected(false);
    EXPECT_FALSE(IsNetworkConnected());
    ForceNetworkConnected(true);
    EXPECT_TRUE(IsNetworkConnected());
    ForceNetworkConnected(std::nullopt);
}

}  // namespace
// EncodeRequestTarget escapes non-ASCII bytes, space, quote, angle brackets and DEL as uppercase
// %XX. It keeps '/', '?', '&', '=' and existing escapes. PercentDecode leaves "%00" and malformed
// "%zz" as literal text.
TEST(UrlText, RequestTargetAndPercentDecoding) {
    const std::pair<const char*, const char*> targets[] = {
        {"/a/b.zip?x=1&y=%20", "/a/b.zip?x=1&y=%20"},
        {"/\xe4\xb8\xad \xe6\x96\x87.zip", "/%E4%B8%AD%20%E6%96%87.zip"},
        {"/q?\"<>\x7f", "/q?%22%3C%3E%7F"},
        {"/%E4%B8%AD", "/%E4%B8%AD"},
    };
    for (const auto& [given, sent] : targets)
        EXPECT_EQ(EncodeRequestTarget(given), sent) << given;
    EXPECT_EQ(PercentDecode("pa%40ss%3A"), "pa@ss:");
    EXPECT_EQ(PercentDecode("%E4%B8%AD"), "\xe4\xb8\xad");
    EXPECT_EQ(PercentDecode("a%00b%zz"), "a%00b%zz");
}

}  // namespace sorrel
