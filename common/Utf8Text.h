// Checks on UTF-8 text that arrives from outside (decoded addresses, Base64 names).
#pragma once

#include <cstddef>
#include <string_view>

namespace sorrel {

// Length of the well-formed UTF-8 sequence at position p (no overlong forms, surrogates or code points
// above U+10FFFF); 0 when the bytes there are not one.
size_t Utf8SequenceAt(std::string_view s, size_t p);

bool IsUtf8Text(std::string_view s);

// True when the text is well-formed UTF-8 on one line that shows what it holds: no C0 or C1 control
// (U+0000-U+001F, U+007F-U+009F), no line or paragraph separator (U+2028, U+2029) and no bidirectional
// embedding, override, isolate or mark (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and no
// code point that draws nothing (soft hyphen, zero-width space or joiner, word joiner, byte-order mark,
// variation selector, filler, tag), any of which could make an address read one way on screen and
// another on the wire.
bool IsPlainLineText(std::string_view s);

}  // namespace sorrel
