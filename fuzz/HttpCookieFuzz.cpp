// Set-Cookie values and the dates in them from any server. A cookie taken is kept once: applying the
// same Set-Cookie twice leaves the cookie text as once.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/HttpCookie.h"

using namespace sorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto now = TCookieClock::time_point(std::chrono::seconds(1765000000));
    ParseHttpDate(text);

    // The input read as "cookie text\nSet-Cookie value".
    const size_t cut = text.find('\n');
    const std::string_view held = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
    const std::string_view value = cut == std::string_view::npos ? text : text.substr(cut + 1);
    TSetCookie cookie;
    if (!ParseSetCookie(value, now, cookie)) return 0;
    FUZZ_CHECK(!cookie.Name.empty());
    TCookieJar jar;
    std::string once(held);
    jar.Apply(cookie, once);
    std::string twice = once;
    jar.Apply(cookie, twice);
    FUZZ_CHECK(once == twice);
    jar.DropExpired(now, twice);
    RemoveCookie(held, cookie.Name);
    MergeCookies(held, value);
    return 0;
}
