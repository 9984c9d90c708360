/*
 * Checks cookie handling from start to end: parsing a Set-Cookie value, keeping cookies in a jar
 * that rewrites a caller's cookie text, merging cookie lists, and bounding the Cookie header a
 * request sends. ParseSetCookie takes the current time as an argument, so each relative expiry is
 * computed against the fixed kNow and the expected time points can be compared exactly. The jar
 * tests push parsed cookies through Apply and DropExpired into one string and check the whole
 * string after each step, so the order of the cookies is checked as well as their presence.
 */
#include "common/HttpCookie.h"

#include <gtest/gtest.h>

#include "common/HTTPClient.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

// Passed as the parse time so that Max-Age turns into an exact expected time point.
const TCookieClock::time_point kNow = TCookieClock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC

TEST(HttpCookie, SetCookieAttributes) {
    // The rows show the parser's rules. Name and value are trimmed, and the value keeps any later
    // '='. A Max-Age of zero or below marks the cookie deleted. Max-Age overrides Expires in
    // either order. An Expires that cannot be read is ignored. A Max-Age too large for the clock
    // is capped at 3153600000 seconds after now instead of overflowing. Deleted rows expect no
    // expiry.
    struct Case {
        const char* value;
        bool ok;
        const char* name;
        const char* cookieValue;
        bool deleted;
        std::optional<TCookieClock::time_point> expires;
    } cases[] = {
        {"a=1", true, "a", "1", false, std::nullopt},
        {" sid = x=y ; Path=/; HttpOnly", true, "sid", "x=y", false, std::nullopt},
        {"a=; Max-Age=0", true, "a", "", true, std::nullopt},
        {"a=1; max-age=-5", true, "a", "1", true, std::nullopt},
        {"a=1; Max-Age=60", true, "a", "1", false, kNow + 60s},
        {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true, "a", "1", true, std::nullopt},
        {"a=1; expires=Wed, 21-Oct-2099 07:28:00 GMT", true, "a", "1", false,
         TCookieClock::from_time_t(4096250880)},
        // Max-Age wins over Expires, whichever comes first.
        {"a=1; Max-Age=10; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true, "a", "1", false, kNow + 10s},
        {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=10", true, "a", "1", false, kNow + 10s},
        {"a=1; Expires=not a date", true, "a", "1", false, std::nullopt},
        {"a=1; Max-Age=99999999999999999999", true, "a", "1", false, kNow + 3153600000s},
        {"a=1; Expires=Fri, 01 Jan 9999 00:00:00 GMT", true, "a", "1", false,
         TCookieClock::from_time_t(7258118400)},
        {"novalue", false, "", "", false, std::nullopt},
        {"=1", false, "", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TSetCookie cookie;
        // A refused value ('novalue' has no '=' and '=1' has an empty name) skips the field
        // checks, because the cookie's contents are not defined then.
        ASSERT_EQ(ParseSetCookie(c.value, kNow, cookie), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(cookie.Name, c.name);
        EXPECT_EQ(cookie.Value, c.cookieValue);
        EXPECT_EQ(cookie.Deleted, c.deleted);
        // Compared as an optional, so both whether an expiry exists and its exact time must match.
        EXPECT_EQ(cookie.Expires, c.expires);
    }
}

TEST(HttpCookie, HttpDateForms) {
    const auto when = TCookieClock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
    // All four texts name the same instant, written in the forms the parser accepts: the common
    // form, a full day name with a two-digit year, the year-last form with a space-padded day, and
    // dashes with a four-digit year.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "Sun, 06-Nov-1994 08:49:37 GMT"})
        EXPECT_EQ(ParseHttpDate(text), when) << text;
    EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
    // A zone other than GMT gives no time at all rather than one that is wrongly offset.
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 CET"), std::nullopt);
}

TEST(HttpCookie, JarReplacesDeletesAndExpires) {
    TCookieJar jar;
    std::string text = "session=s";  // a caller's text
    // Parses at the given time, which defaults to kNow, and lets the jar rewrite text. A value
    // that does not parse stops the test at once.
    auto apply = [&](const char* value, TCookieClock::time_point now = kNow) {
        TSetCookie cookie;
        ASSERT_TRUE(ParseSetCookie(value, now, cookie));
        jar.Apply(cookie, text);
    };
    apply("a=1");
    apply("b=2; Max-Age=60");
    // Each applied cookie goes to the front, ahead of what the text already held, and every entry
    // is written with a trailing ';'.
    EXPECT_EQ(text, "b=2;a=1;session=s;");
    // The same name again replaces the cookie instead of adding one more.
    for (int i = 0; i < 200; ++i)
        apply("a=1");
    EXPECT_EQ(text, "a=1;b=2;session=s;");
    apply("a=3");
    EXPECT_EQ(text, "a=3;b=2;session=s;");
    apply("A=4");  // names compare exactly
    EXPECT_EQ(text, "A=4;a=3;b=2;session=s;");
    apply("a=gone; Max-Age=0");
    // Deletion also removes an entry that came only from the caller's text, as the next step shows
    // with session.
    EXPECT_EQ(text, "A=4;b=2;session=s;");
    apply("session=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(text, "A=4;b=2;");

    jar.DropExpired(kNow + 59s, text);
    EXPECT_EQ(text, "A=4;b=2;");
    // b was set to expire at kNow + 60s. It survives at 59s and is gone at exactly 60s, so a
    // cookie whose expiry equals now counts as expired.
    jar.DropExpired(kNow + 60s, text);
    EXPECT_EQ(text, "A=4;");
    // A cookie set again without an expiry is no longer dropped at the old one.
    apply("c=1; Max-Age=5");
    apply("c=2");
    jar.DropExpired(kNow + 3600s, text);
    EXPECT_EQ(text, "c=2;A=4;");
}

TEST(HttpCookie, MergeAddsOnlyNewNames) {
    // Cookies in the first list win. From the second list only new names are added, and they are
    // trimmed and ended with ';'.
    EXPECT_EQ(MergeCookies("k=v;", "k=old; b=2"), "k=v;b=2;");
    EXPECT_EQ(MergeCookies("", "a=1; b=2"), "a=1;b=2;");
    // With nothing to add, the first list comes back unchanged, even without a final ';'.
    EXPECT_EQ(MergeCookies("a=1", ""), "a=1");
}

// The header a request sends: every cookie that fits, in order, one that does not left out and named;
// the request head keeps the stored bytes of a value (UTF-8 stays UTF-8).
TEST(HttpCookie, TheCookieHeaderIsBoundedAndSentAsStored) {
    std::string left;
    // The kept cookies are joined by "; ". That joined text is 13 bytes, and adding big would pass
    // 20, so big is skipped and later cookies are still tried.
    EXPECT_EQ(BoundedCookieHeader("a=1; big=" + std::string(100, 'x') + "; b=2;c=3", 20, &left),
              "a=1; b=2; c=3");
    EXPECT_EQ(left, "big");
    left.clear();
    // "a=1; b=2" is exactly 8 bytes and fits, so the limit includes its own value. With a limit of
    // 7, b is left out and reported.
    EXPECT_EQ(BoundedCookieHeader("a=1; b=2", 8, &left), "a=1; b=2");
    EXPECT_EQ(left, "");
    EXPECT_EQ(BoundedCookieHeader("a=1; b=2", 7, &left), "a=1");
    EXPECT_EQ(left, "b");

    THTTPClient client;
    client.Request.Host = "h";
    client.Request.Port = 80;
    client.Request.Scheme = 3;
    client.Request.RemoteFilePath = "/x";
    const std::string word = "\xE4\xB8\xAD\xE6\x96\x87";
    // The huge cookie alone is far over the bound. The header must drop it and still carry word,
    // with its bytes as stored.
    client.Request.Cookie = "huge=" + std::string(900 * 1024, 'h') + "; word=" + word;
    const std::string head = client.BuildRequest(hmGet);
    // The following "\r\n" proves that nothing else follows word on the Cookie line.
    EXPECT_NE(head.find("\r\nCookie: word=" + word + "\r\n"), std::string::npos) << head.substr(0, 300);
    EXPECT_LT(head.size(), 2 * kMaxCookieHeaderBytes);
}

}  // namespace
}  // namespace sorrel
