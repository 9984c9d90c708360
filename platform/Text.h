// Small text helpers that ignore locale: trimming blanks and lower-casing ASCII letters.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

// Without leading and trailing blanks (space, tab, CR, LF).
std::string TrimBlanks(std::string_view text);

// ASCII letters lower-cased; every other byte, UTF-8 included, stays as it is.
std::string AsciiLower(std::string_view text);

}  // namespace sorrel
