// Conversion between the programs' UTF-8 strings and the legacy code pages used at the boundaries:
// command-stream strings and Base64 input (ANSI), HTTP heads and hashed texts (OEM).
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

enum class CodePage { Ansi, Oem };

// The iconv names behind the two code pages; both are "CP936" (GBK) unless changed at start-up.
void SetCodePageName(CodePage page, std::string name);
std::string CodePageName(CodePage page);

// Characters without a mapping become "?", the code pages' default character; so do malformed bytes.
std::string Utf8ToCodePage(std::string_view utf8, CodePage page);
std::string CodePageToUtf8(std::string_view bytes, CodePage page);

inline std::string Utf8ToAnsi(std::string_view s) {
    return Utf8ToCodePage(s, CodePage::Ansi);
}
inline std::string AnsiToUtf8(std::string_view s) {
    return CodePageToUtf8(s, CodePage::Ansi);
}
inline std::string Utf8ToOem(std::string_view s) {
    return Utf8ToCodePage(s, CodePage::Oem);
}
inline std::string OemToUtf8(std::string_view s) {
    return CodePageToUtf8(s, CodePage::Oem);
}

// Bytes in a named character set (any name iconv knows) as UTF-8; false when the name is unknown or the
// bytes are not valid in it (nothing is replaced).
bool CharsetToUtf8(std::string_view bytes, const std::string& charset, std::string& utf8);

// Length in bytes of the UTF-8 sequence that starts with the given lead byte (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char lead);

}  // namespace sorrel
