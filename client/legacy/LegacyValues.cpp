/*
 * Converts the previous version's value texts. Integers go through one 64-bit decimal parse, which
 * the 32-bit form narrows with a range check. Date-times are taken apart field by field with a
 * bounded digit scanner and a calendar check before being encoded.
 */
#include "client/legacy/LegacyValues.h"

#include <charconv>
#include <limits>
#include <string>

#include "platform/Text.h"

namespace sorrel {
namespace {

// A run of digits at pos, at most maxDigits long, moved past; false when there is none.
bool digits(std::string_view s, size_t& pos, int maxDigits, int& value) {
    // The scan stops after maxDigits digits: "12345" with maxDigits 4 reads 1234 and leaves pos at
    // 4. Nine digits at most stay below the int limit.
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && pos - start < size_t(maxDigits) && s[pos] >= '0' && s[pos] <= '9')
        value = value * 10 + (s[pos++] - '0');
    return pos > start;
}

bool daysInMonthOk(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    // Gregorian rule: 2000 is a leap year, 1900 is not, so "1900-2-29" is refused.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

bool LegacyTextToInt64(std::string_view text, int64_t& value) {
    const std::string t = TrimBlanks(text);
    const char* begin = t.data();
    // One sign only: "+" is skipped, so a second one ("+-5") must not reach the conversion.
    if (!t.empty() && t[0] == '+') {
        ++begin;
        if (t.size() < 2 || t[1] < '0' || t[1] > '9') return false;
    }
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
    // All-blank text is refused, and so is trailing text such as "12a". A value beyond the int64
    // range makes from_chars report out of range.
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

bool LegacyTextToInt32(std::string_view text, int32_t& value) {
    int64_t wide = 0;
    // "2147483648" parses as int64 but exceeds the int32 maximum, so it is refused rather than
    // wrapped.
    if (!LegacyTextToInt64(text, wide) || wide < std::numeric_limits<int32_t>::min() ||
        wide > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    value = static_cast<int32_t>(wide);
    return true;
}

bool LegacyTextToDateTime(std::string_view text, TDateTime& value) {
    const std::string t = TrimBlanks(text);
    const std::string_view s(t);
    size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The year must be exactly four digits: "99-1-1" stops at pos 2, and "20241-1-1" reads 2024
    // and then fails on '1' as a separator. A bare "2024" is refused by the size check.
    if (!digits(s, pos, 4, y) || pos != 4 || pos >= s.size()) return false;
    const char sep = s[pos];
    if (sep != '-' && sep != '/' && sep != '.') return false;
    ++pos;
    // The second separator must match the first, so "2024-01/05" is refused. Month and day take
    // one or two digits.
    if (!digits(s, pos, 2, mo) || pos >= s.size() || s[pos++] != sep || !digits(s, pos, 2, d)) return false;
    // "2023-2-29" is refused because 2023 is not a leap year; month 0 or 13 fails too.
    if (!daysInMonthOk(y, mo, d)) return false;
    if (pos < s.size()) {
        if (s[pos] != ' ' && s[pos] != 'T') return false;
        ++pos;
        if (!digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, mi))
            return false;
        if (pos < s.size()) {
            if (s[pos++] != ':' || !digits(s, pos, 2, sec)) return false;
            if (pos < s.size() && s[pos] == '.') {
                int fraction = 0;
                ++pos;
                // Up to nine fraction digits are read and dropped; a tenth digit leaves pos short
                // of the end, so the check below refuses it.
                if (!digits(s, pos, 9, fraction)) return false;
            }
        }
        // This check runs only when a time is present; "24:00" or "12:60" is refused. A date alone
        // encodes as midnight.
        if (pos != s.size() || h > 23 || mi > 59 || sec > 59) return false;
    }
    value = EncodeDateTime(y, mo, d, h, mi, sec, 0);
    return true;
}

}  // namespace sorrel
