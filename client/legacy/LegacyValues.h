// Values as the previous version wrote them into its XML files, read back the way its value conversion
// did. A text that does not convert is refused (false), never read as something else.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/DateTime.h"

namespace sorrel {

// Decimal, optional sign, surrounding blanks allowed.
bool LegacyTextToInt64(std::string_view text, int64_t& value);
bool LegacyTextToInt32(std::string_view text, int32_t& value);

// The date-time forms the previous version wrote: "yyyy-m-d", "yyyy/m/d", "yyyy.m.d", each alone or
// followed by a blank or "T" and "h:n" or "h:n:s" (seconds may carry a fraction, which is dropped).
bool LegacyTextToDateTime(std::string_view text, TDateTime& value);

}  // namespace sorrel
