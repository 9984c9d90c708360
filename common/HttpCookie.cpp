/*
 * Turns Set-Cookie values into TSetCookie records and edits the cookie text ("b=2;a=1;") they
 * apply to. ForEachPair splits such text at semicolons and is used by every other function here.
 * ParseSetCookie reads the first pair as the cookie and the rest as attributes, using
 * ParseHttpDate for Expires. TCookieJar changes the text only through RemoveCookie and keeps just
 * the expiry times by name, so a jar and the text it was applied to must be passed together.
 */
#include "common/HttpCookie.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/Text.h"

namespace sorrel {

namespace {

// A hundred years without leap days, 3,153,600,000 seconds, the cap on a Max-Age.
constexpr int64_t kHundredYears = int64_t{100} * 365 * 24 * 3600;

// Each "name=value" (or bare name) of a cookie text, in order, trimmed.
template <typename Visit>
void ForEachPair(std::string_view text, Visit visit) {
    size_t at = 0;
    while (at < text.size()) {
        // With no further ';', find gives npos and the last piece runs to the end. Empty pieces
        // such as those from ";;" are skipped. The name is the part before '=', or the whole pair
        // when there is none.
        const size_t end = std::min(text.find(';', at), text.size());
        const std::string pair = TrimBlanks(text.substr(at, end - at));
        if (!pair.empty()) visit(pair, TrimBlanks(std::string_view(pair).substr(0, pair.find('='))));
        at = end + 1;
    }
}

}  // namespace

std::optional<TCookieClock::time_point> ParseHttpDate(std::string_view text) {
    const std::string t = TrimBlanks(text);
    static const char* const kForms[] = {
        "%a, %d %b %Y %H:%M:%S",  // Sun, 06 Nov 1994 08:49:37 GMT
        "%a, %d-%b-%Y %H:%M:%S",  // Sun, 06-Nov-1994 08:49:37 GMT
        "%A, %d-%b-%y %H:%M:%S",  // Sunday, 06-Nov-94 08:49:37 GMT
        "%a %b %d %H:%M:%S %Y",   // Sun Nov  6 08:49:37 1994
    };
    for (const char* form : kForms) {
        tm parts{};
        // Forms are tried in order: the first that parses with nothing left, or only "GMT" or
        // "UTC", wins.
        const char* end = strptime(t.c_str(), form, &parts);
        if (!end) continue;
        const std::string rest = TrimBlanks(end);
        if (!rest.empty() && rest != "GMT" && rest != "UTC") continue;
        // Two-digit years as cookies read them; the clock covers 1970 to 2200, which is all that matters.
        int year = parts.tm_year + 1900;
        // A year read as 94 becomes 1994, and 05 becomes 2005.
        if (year < 100) year += year < 70 ? 2000 : 1900;
        year = std::clamp(year, 1970, 2200);
        parts.tm_year = year - 1900;
        const time_t seconds = timegm(&parts);
        // A time timegm cannot give counts as a failed form, and the next form is tried.
        if (seconds == static_cast<time_t>(-1)) continue;
        return TCookieClock::from_time_t(seconds);
    }
    return std::nullopt;
}

bool ParseSetCookie(std::string_view value, TCookieClock::time_point now, TSetCookie& cookie) {
    cookie = TSetCookie{};
    // The cookie is the text before the first ';'. A pair without '=' or with an empty name is
    // refused.
    const size_t semi = value.find(';');
    const std::string_view pair = value.substr(0, semi);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    cookie.Name = TrimBlanks(pair.substr(0, eq));
    cookie.Value = TrimBlanks(pair.substr(eq + 1));
    if (cookie.Name.empty()) return false;
    std::optional<TCookieClock::time_point> expires;
    std::optional<int64_t> maxAge;
    if (semi != std::string_view::npos) {
        ForEachPair(value.substr(semi + 1), [&](const std::string& attribute, const std::string& name) {
            const std::string key = AsciiLower(name);
            const size_t eqAt = attribute.find('=');
            const std::string arg =
                eqAt == std::string::npos ? std::string() : TrimBlanks(attribute.substr(eqAt + 1));
            if (key == "expires") {
                // Each Expires replaces the one before, and an unreadable date clears it.
                expires = ParseHttpDate(arg);
            } else if (key == "max-age") {
                int64_t seconds = 0;
                const char* end = arg.data() + arg.size();
                auto [ptr, ec] = std::from_chars(arg.data(), end, seconds);
                // Only a whole number, optionally negative, counts: "10s" or an empty argument
                // leaves Max-Age as it was.
                if (ec == std::errc() && ptr == end && !arg.empty()) maxAge = seconds;
                // An age too large to count: far in the past deletes, far in the future never expires.
                if (ec == std::errc::result_out_of_range) maxAge = arg[0] == '-' ? -1 : INT64_MAX;
            }
        });
    }
    if (maxAge) {
        // Max-Age 0 deletes. A Max-Age of 60 expires at now plus 60 seconds.
        if (*maxAge <= 0) {
            cookie.Deleted = true;
        } else {
            // Ages beyond a hundred years are a hundred years: the clock cannot count much further.
            cookie.Expires = now + std::chrono::seconds(std::min<int64_t>(*maxAge, kHundredYears));
        }
    } else if (expires) {
        // An expiry equal to now already counts as past.
        if (*expires <= now)
            cookie.Deleted = true;
        else
            cookie.Expires = expires;
    }
    return true;
}

std::string RemoveCookie(std::string_view text, std::string_view name) {
    std::string out;
    ForEachPair(text, [&](const std::string& pair, const std::string& pairName) {
        // Each kept pair is followed by ';', so non-empty output always ends with one.
        if (pairName != name) out += pair + ";";
    });
    return out;
}

std::string MergeCookies(std::string_view text, std::string_view added) {
    std::string out(text);
    ForEachPair(added, [&](const std::string& pair, const std::string& name) {
        bool held = false;
        // The name is checked against the text as it grows, so a name repeated within `added`
        // keeps its first value.
        ForEachPair(out, [&](const std::string&, const std::string& have) { held = held || have == name; });
        if (held) return;
        if (!out.empty() && out.back() != ';') out += ';';
        out += pair + ";";
    });
    return out;
}

std::string BoundedCookieHeader(std::string_view text, size_t limit, std::string* left) {
    std::string out;
    ForEachPair(text, [&](const std::string& pair, const std::string& name) {
        // The 2 counts the "; " separator: "a=1" plus "b=2" grows to 8 bytes. A skipped cookie
        // does not stop a later, shorter one from fitting.
        const size_t grown = out.size() + (out.empty() ? 0 : 2) + pair.size();
        if (grown > limit) {
            if (left != nullptr) *left += (left->empty() ? "" : ", ") + name;
            return;
        }
        if (!out.empty()) out += "; ";
        out += pair;
    });
    return out;
}

void TCookieJar::Apply(const TSetCookie& cookie, std::string& text) {
    text = RemoveCookie(text, cookie.Name);
    // The old expiry goes too, so a session cookie that replaces a dated one is never dropped by
    // DropExpired.
    expiries_.erase(cookie.Name);
    if (cookie.Deleted) return;
    text = cookie.Name + "=" + cookie.Value + ";" + text;
    if (cookie.Expires) expiries_[cookie.Name] = *cookie.Expires;
}

void TCookieJar::DropExpired(TCookieClock::time_point now, std::string& text) {
    for (auto it = expiries_.begin(); it != expiries_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        text = RemoveCookie(text, it->first);
        // erase returns the next entry, which keeps the loop valid. An expiry equal to now is
        // dropped.
        it = expiries_.erase(it);
    }
}

}  // namespace sorrel
