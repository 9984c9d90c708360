// Small text helpers that ignore locale: trimming blanks, lower-casing ASCII letters, hexadecimal digits,
// XML escaping.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

// Without leading and trailing blanks (space, tab, CR, LF).
std::string TrimBlanks(std::string_view text);

// ASCII letters lower-cased; every other byte, UTF-8 included, stays as it is.
std::string AsciiLower(std::string_view text);

// The value 0 to 15 of a hexadecimal digit of either case; -1 for any other byte.
int HexDigitValue(char c);

// The five XML special characters (& < > " ') as entities; safe inside HTML text and attributes too.
std::string XmlEscape(std::string_view text);

}  // namespace sorrel
