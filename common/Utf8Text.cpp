/*
 * Validates UTF-8 from outside: Utf8SequenceAt measures one well-formed sequence and IsUtf8Text
 * walks the text with it. IsPlainLineText also decodes each sequence and refuses controls,
 * bidirectional marks and code points that draw nothing.
 */
#include "common/Utf8Text.h"

#include <cstdint>
#include <utility>

namespace sorrel {

size_t Utf8SequenceAt(std::string_view s, size_t p) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads s[p], so p must be below s.size().
    const unsigned char c = byte(p);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Leads 0xC0, 0xC1 and 0xF5-0xFF can only start overlong or out-of-range forms, so they fall
    // to the final branch and give 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as invalid.
    if (p + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(p + i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(p + i) & 0x3F);
    }
    // These cases the lead byte cannot settle alone: E0 80 80 decodes to 0, below 0x800 and so
    // overlong, and ED A0 80 decodes to 0xD800, a surrogate; both give 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

bool IsUtf8Text(std::string_view s) {
    for (size_t p = 0; p < s.size();) {
        const size_t n = Utf8SequenceAt(s, p);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

namespace {

uint32_t codePointAt(std::string_view s, size_t p, size_t n) {
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // n comes from Utf8SequenceAt and callers have already refused 0, so the mask keeps just the
    // lead byte's payload bits.
    uint32_t cp = static_cast<unsigned char>(s[p]) & kLeadMask[n];
    for (size_t i = 1; i < n; ++i)
        cp = cp << 6 | (static_cast<unsigned char>(s[p + i]) & 0x3F);
    return cp;
}

// Code points that draw nothing (Unicode's default-ignorable set: soft hyphen, zero-width spaces and
// joiners, word joiner, invisible operators, variation selectors, fillers, byte-order mark, tags) and the
// interlinear annotation marks, which draw nothing either: a link
// holding one reads the same on screen as a link without it.
bool isInvisible(uint32_t cp) {
    static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x200B, 0x200D},   {0x2060, 0x2065},   {0x206A, 0x206F},
        {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& [first, last] : kRanges)
        if (cp >= first && cp <= last) return true;
    return false;
}

bool isHiddenFormatting(uint32_t cp) {
    // Below 0x20 includes tab, line feed and carriage return, so a plain line may hold no tab
    // either.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
           cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           isInvisible(cp);
}

}  // namespace

bool IsPlainLineText(std::string_view s) {
    for (size_t p = 0; p < s.size();) {
        const size_t n = Utf8SequenceAt(s, p);
        if (n == 0 || isHiddenFormatting(codePointAt(s, p, n))) return false;
        p += n;
    }
    return true;
}

}  // namespace sorrel
