/*
 * Builds the date-time format record once from the user's numeric locale, encodes Base64 and
 * strictly decodes it, converts OEM and ANSI bytes through the platform converters, and formats
 * speeds. SpeedToText formats values of 1 KiB and up through fixed, which reads DateTimeFormat's
 * decimal separator, so the first such speed text also builds the format record.
 */
#include "common/StrEnCoding.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/CodePage.h"

namespace sorrel {
namespace {

// Reads only the numeric part of the environment's locale; when newlocale fails the defaults "."
// and "," stay. The separators are copied into strings before freelocale, because the pointers
// nl_langinfo_l returns belong to that locale.
TFormatSettings userFormatSettings() {
    TFormatSettings settings;
    locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (user == static_cast<locale_t>(nullptr)) return settings;
    const char* decimal = nl_langinfo_l(RADIXCHAR, user);
    const char* thousands = nl_langinfo_l(THOUSEP, user);
    if (decimal != nullptr && decimal[0] != '\0') settings.DecimalSeparator = decimal;
    if (thousands != nullptr && thousands[0] != '\0') settings.ThousandSeparator = thousands;
    freelocale(user);
    return settings;
}

// printf's "%.Nf" with the locale's decimal separator in place of the point.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    size_t point = out.find('.');
    if (point != std::string::npos) out.replace(point, 1, DateTimeFormat().DecimalSeparator);
    return out;
}

}  // namespace

const TFormatSettings& DateTimeFormat() {
    // A function-local static is built on first use, thread-safely under C++11, and never rebuilt,
    // so a locale change later in the process is not seen.
    static const TFormatSettings settings = userFormatSettings();
    return settings;
}

std::string Base64EncodeBuffer(const void* data, size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const uint8_t*>(data);
    std::string out;
    // Each started group of three bytes gives four characters: 5 bytes reserve (5 + 2) / 3 * 4 =
    // 8.
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // n is the number of bytes in this group, 1 to 3; missing bytes stay zero in group and
        // their characters become "=". For example, the single byte 0x4D gives group 0x4D0000,
        // whose 6-bit parts 19 and 16 give "T" and "Q", then "==".
        const size_t n = size - i < 3 ? size - i : 3;
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (n > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (n > 2) group |= in[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += n > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

std::string Base64EncodeBytes(std::string_view bytes) {
    return Base64EncodeBuffer(bytes.data(), bytes.size());
}

std::string Base64EncodeString(std::string_view text) {
    // The text goes through Utf8ToAnsi first, so the bytes encoded are those of the ANSI code
    // page, not UTF-8.
    return Base64EncodeBytes(Utf8ToAnsi(text));
}

bool Base64DecodeExactly(std::string_view text, size_t size, std::string& out) {
    out.clear();
    // The first test keeps (size + 2) / 3 * 4 from overflowing; the length must then match
    // exactly, so size 4 needs 8 characters.
    if (size > SIZE_MAX / 4 - 2 || text.size() != (size + 2) / 3 * 4) return false;
    // This is the count of "=" at the end: size 4 gives (3 - 1) % 3 = 2, size 6 gives 0.
    const size_t padding = (3 - size % 3) % 3;
    std::string bytes;
    bytes.reserve(size);
    uint32_t group = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only the last `padding` characters may be "=", and they must be; every other character
        // must be a Base64 letter.
        const bool pad = i >= text.size() - padding;
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        if (c >= '0' && c <= '9') value = c - '0' + 52;
        if (c == '+') value = 62;
        if (c == '/') value = 63;
        if (pad ? c != '=' : value < 0) return false;
        group = group << 6 | static_cast<uint32_t>(pad ? 0 : value);
        // Every fourth character completes 24 bits, which are written as three bytes; the padded
        // group yields up to two extra bytes that are checked and cut below.
        if (i % 4 != 3) continue;
        bytes += static_cast<char>(group >> 16 & 0xFF);
        bytes += static_cast<char>(group >> 8 & 0xFF);
        bytes += static_cast<char>(group & 0xFF);
        group = 0;
    }
    // The padded group's unused bits must be zero, or two texts would read as the same bytes.
    for (size_t i = size; i < bytes.size(); ++i)
        if (bytes[i] != '\0') return false;
    bytes.resize(size);
    out = std::move(bytes);
    return true;
}

std::string OemToUnicodeString(const char* bytes) {
    if (bytes == nullptr) return {};
    return OemToUtf8(std::string_view(bytes, std::strlen(bytes)));
}

std::string AnsiBytesToUnicode(const void* bytes, size_t n) {
    if (bytes == nullptr || n == 0) return {};
    return AnsiToUtf8(std::string_view(static_cast<const char*>(bytes), n));
}

std::string SpeedToText(int64_t bytesPerSecond) {
    constexpr int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (bytesPerSecond < KB) return std::to_string(bytesPerSecond) + " B/s";
    if (bytesPerSecond < MB) return fixed(static_cast<double>(bytesPerSecond) / KB, 1) + " KB/s";
    if (bytesPerSecond < GB) return fixed(static_cast<double>(bytesPerSecond) / MB, 2) + " MB/s";
    return fixed(static_cast<double>(bytesPerSecond) / GB, 2) + " GB/s";
}

}  // namespace sorrel
