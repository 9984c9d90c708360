// Date-times as the stored formats carry them: a double counting days since 1899-12-30, local time,
// the fraction being the time of day.
#pragma once

#include <cstdint>

namespace sorrel {

using TDateTime = double;

// A calendar date and time of day, without any time-zone conversion.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);

// Seconds (and nanoseconds) since 1970-01-01 UTC as a local date-time; false when the time zone
// conversion fails.
bool UnixTimeToLocalDateTime(int64_t seconds, int32_t nanoseconds, TDateTime& result);

// The current local date-time.
TDateTime Now();

}  // namespace sorrel
