// Checks on UTF-8 text that arrives from outside (decoded addresses, Base64 names).
#pragma once

#include <cstddef>
#include <string_view>

namespace sorrel {

// Length of the well-formed UTF-8 sequence at position p (no overlong forms, surrogates or code points
// above U+10FFFF); 0 when the bytes there are not one.
size_t Utf8SequenceAt(std::string_view s, size_t p);

bool IsUtf8Text(std::string_view s);

}  // namespace sorrel
