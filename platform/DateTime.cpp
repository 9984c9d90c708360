/*
 * Converts between stored day-count date-times and calendar parts, and from Unix time in the local
 * zone. Two helpers map a proleptic Gregorian date to and from days since 1970-01-01. The public
 * routines shift by the day number of 1899-12-30 (-25569), so day 0 of the stored format is that
 * date. Now and UnixTimeToLocalDateTime go through localtime_r, so they follow the process's time
 * zone.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

namespace sorrel {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls last. An era is 400 years of 146097 days,
    // and 719468 is the day count from 0000-03-01 to 1970-01-01. Example 1970-01-01: y=1969, era
    // 4, yoe 369, doy 306, doe 135080, and 584388+135080-719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The proleptic Gregorian date of a count of days from 1970-01-01.
void civilFromDays(int64_t z, int& year, int& month, int& day) {
    // The reverse walk yields a March-based month mp, where 0 is March and 10 is January, so
    // January and February count toward the next calendar year.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

}  // namespace

TDateTimeParts DecodeDateTime(TDateTime value) {
    // Whole milliseconds from the epoch of the format, so 23:59:59.9996 rolls into the next day.
    const int64_t ms = static_cast<int64_t>(std::llround(value * 86400000.0));
    // For example, 1.5 gives 129600000 ms: day 1 and rest 43200000, which is 1899-12-31
    // 12:00:00.000.
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    // Division truncates toward zero, so negatives borrow a day: -0.25 gives rest -21600000, which
    // becomes day -1 at 18:00 (1899-12-29).
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    TDateTimeParts parts;
    civilFromDays(days + daysFromCivil(1899, 12, 30), parts.Year, parts.Month, parts.Day);
    parts.Hour = static_cast<int>(rest / 3600000);
    parts.Minute = static_cast<int>(rest / 60000 % 60);
    parts.Second = static_cast<int>(rest / 1000 % 60);
    parts.Millisecond = static_cast<int>(rest % 1000);
    return parts;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                         daysFromCivil(1899, 12, 30);
    const double seconds = hour * 3600.0 + minute * 60.0 + second + millisecond / 1000.0;
    return static_cast<double>(days) + seconds / 86400.0;
}

bool UnixTimeToLocalDateTime(int64_t seconds, int32_t nanoseconds, TDateTime& result) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    // The round trip through time_t refuses seconds that a narrower time_t would cut. Nanoseconds
    // are truncated to whole milliseconds.
    if (static_cast<int64_t>(t) != seconds || localtime_r(&t, &local) == nullptr) return false;
    result = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec, nanoseconds / 1000000);
    return true;
}

TDateTime Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    TDateTime result = 0;
    // When the conversion fails, the result stays 0, which decodes as 1899-12-30 00:00.
    UnixTimeToLocalDateTime(now.tv_sec, static_cast<int32_t>(now.tv_nsec), result);
    return result;
}

}  // namespace sorrel
