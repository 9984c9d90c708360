// Date-times as the stored formats carry them: a double counting days since 1899-12-30, local time,
// the fraction being the time of day.
#pragma once

#include <cstdint>

namespace sorrel {

using TDateTime = double;

// A calendar date and time of day, without any time-zone conversion.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);

// The calendar parts of a date-time, to the millisecond (rounded, as the stored formats were written).
struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
TDateTimeParts DecodeDateTime(TDateTime value);

// Seconds (and nanoseconds) since 1970-01-01 UTC as a local date-time; false when the time zone
// conversion fails.
bool UnixTimeToLocalDateTime(int64_t seconds, int32_t nanoseconds, TDateTime& result);

// The current local date-time.
TDateTime Now();

}  // namespace sorrel
