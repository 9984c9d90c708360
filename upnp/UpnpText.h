// The small text routines the library shares: a delimiter splitter, printf-style formatting, trimming,
// upper case, and XML escaping for values put into and read from SOAP bodies.
#pragma once

#include <string>
#include <string_view>

#include "platform/Text.h"

namespace sorrel::upnp {

// Splits a copy of a text at runs of delimiter characters. The delimiters are appended to the copy, so
// the last token is always terminated; a text that begins with a delimiter yields an empty first token.
template <typename TText>
class CToken {
public:
    CToken(const TText& text, const TText& delimiters) : text_(text + delimiters), delimiters_(delimiters) {}

    bool Next(TText& token) {
        const auto end = text_.find_first_of(delimiters_, position_);
        if (end == TText::npos) return false;
        token = text_.substr(position_, end - position_);
        position_ = text_.find_first_not_of(delimiters_, end);
        if (position_ == TText::npos) position_ = text_.size();
        return true;
    }

private:
    TText text_;
    TText delimiters_;
    typename TText::size_type position_ = 0;
};

std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum class TTrimSide { Left, Right, Both };
std::string TrimText(std::string_view text, std::string_view characters, TTrimSide side = TTrimSide::Both);

// ASCII upper case; other bytes are left alone.
std::string UpperText(std::string_view text);

// XmlEscape is platform/Text.h's.
using sorrel::XmlEscape;
// The five named entities and numeric character references back to text (numeric ones as UTF-8);
// anything else, an unknown or unterminated entity included, is kept as it is.
std::string XmlUnescape(std::string_view text);

// True when the text holds a space or a control character (not allowed in an address we send or follow).
bool HasSpaceOrControl(std::string_view text);

}  // namespace sorrel::upnp
