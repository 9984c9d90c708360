// Text helpers: Base64 encoding, code-page conversions, speed texts and the process-wide date-time
// format record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorrel {

// The fixed formats dates and times are shown in, with the user's number separators.
struct TFormatSettings {
    std::string DateSeparator = "-";
    std::string TimeSeparator = ":";
    std::string ShortDateFormat = "YYYY-MM-DD";
    std::string ShortTimeFormat = "HH:NN:SS";
    std::string DecimalSeparator = ".";
    std::string ThousandSeparator = ",";
};

// Built once, from the user's numeric locale (LC_ALL / LC_NUMERIC / LANG); "." and "," where the
// locale names none.
const TFormatSettings& DateTimeFormat();

// RFC 4648 Base64 with "=" padding and no line breaks. A text is converted to the ANSI code page first.
std::string Base64EncodeBuffer(const void* data, size_t size);
std::string Base64EncodeBytes(std::string_view bytes);
std::string Base64EncodeString(std::string_view text);
// Strict Base64 of exactly `size` bytes: the text's length is checked before anything is decoded, and
// only the one canonical encoding of `size` bytes (padded, no blanks inside, zero unused bits) is read.
// False, with `out` empty, for anything else.
bool Base64DecodeExactly(std::string_view text, size_t size, std::string& out);

// OEM bytes up to the first zero byte, as UTF-8.
std::string OemToUnicodeString(const char* bytes);
// n bytes of the ANSI code page, as UTF-8.
std::string AnsiBytesToUnicode(const void* bytes, size_t n);

// "%d B/s" below 1 KiB (negative values too), "%0.1f KB/s" below 1 MiB, two decimals with "MB/s"
// below 1 GiB and "GB/s" from there on.
std::string SpeedToText(int64_t bytesPerSecond);

}  // namespace sorrel
