// Cookies an answer sets, kept as the text of a Cookie header ("b=2;a=1;"): a Set-Cookie replaces the
// cookie of the same name, a deletion (Max-Age of 0 or less, an expiry in the past) removes it, and a
// cookie with an expiry is dropped once that time has passed. Socket-free; no shared state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorrel {

using TCookieClock = std::chrono::system_clock;

struct TSetCookie {
    std::string Name;
    std::string Value;
    bool Deleted = false;                             // the answer asks to forget the cookie
    std::optional<TCookieClock::time_point> Expires;  // none: kept for the session
};

// A Set-Cookie value; false when it names no cookie. Max-Age wins over Expires.
bool ParseSetCookie(std::string_view value, TCookieClock::time_point now, TSetCookie& cookie);

// An HTTP date (IMF-fixdate, the obsolete RFC 850 form and the asctime form; the year may have two digits).
std::optional<TCookieClock::time_point> ParseHttpDate(std::string_view text);

// The cookie text without the cookie of that name (names compare exactly).
std::string RemoveCookie(std::string_view text, std::string_view name);

// The cookie text with the cookies of `added` ("a=1; b=2") whose names it does not hold yet, after them.
std::string MergeCookies(std::string_view text, std::string_view added);

// The longest Cookie header value a request carries: servers refuse longer heads (431 or 400).
inline constexpr size_t kMaxCookieHeaderBytes = 8 * 1024;

// The cookie text as a Cookie header's value ("a=1; b=2") of at most `limit` bytes: the cookies in
// their order, each one that does not fit left out, and its name put in `left`.
std::string BoundedCookieHeader(std::string_view text, size_t limit, std::string* left = nullptr);

// The cookies one host holds, with the expiry of those that have one.
class TCookieJar {
public:
    // Applies a Set-Cookie to the cookie text: the new cookie goes in front, an older one of the same name
    // goes away.
    void Apply(const TSetCookie& cookie, std::string& text);
    // Removes from the text every cookie whose expiry is not after `now`.
    void DropExpired(TCookieClock::time_point now, std::string& text);

private:
    std::map<std::string, TCookieClock::time_point> expiries_;
};

}  // namespace sorrel
