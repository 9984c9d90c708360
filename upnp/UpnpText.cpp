/*
 * Formats, trims, upper-cases and XML-unescapes text for the library. XmlUnescape scans for '&'
 * and hands each bounded entity body to entityText, which encodes numeric references with
 * appendUtf8. Anything it cannot resolve is copied byte by byte.
 */
#include "upnp/UpnpText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sorrel::upnp {

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    // vsnprintf consumes a va_list, so a copy measures the length and the original does the real
    // write.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string out;
    // A length of 0 or a negative error gives an empty string. The +1 leaves room for vsnprintf's
    // NUL, which is trimmed off afterwards.
    if (length > 0) {
        out.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return out;
}

std::string TrimText(std::string_view text, std::string_view characters, TTrimSide side) {
    size_t begin = 0, end = text.size();
    // Left trims only the start and Right only the end; e.g. trimming spaces on the Left side of '
    // ab ' gives 'ab '.
    if (side != TTrimSide::Right)
        while (begin < end && characters.find(text[begin]) != std::string_view::npos)
            ++begin;
    if (side != TTrimSide::Left)
        while (end > begin && characters.find(text[end - 1]) != std::string_view::npos)
            --end;
    return std::string(text.substr(begin, end - begin));
}

std::string UpperText(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

void appendUtf8(std::string& out, unsigned long cp) {
    // Standard UTF-8 by range; e.g. 0xE9 becomes 0xC3 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text an entity body (between '&' and ';') stands for; empty when it is not one we know.
std::string entityText(std::string_view body) {
    if (body == "amp") return "&";
    if (body == "lt") return "<";
    if (body == "gt") return ">";
    if (body == "quot") return "\"";
    if (body == "apos") return "'";
    if (body.size() < 2 || body[0] != '#') return {};
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string digits(body.substr(hex ? 2 : 1));
    // Rejects empty or over-long digit strings and anything strtoul does not fully consume. It
    // also rejects 0, values past 0x10FFFF and surrogates; #x41 gives A.
    if (digits.empty() || digits.size() > 8) return {};
    char* end = nullptr;
    const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    std::string out;
    appendUtf8(out, cp);
    return out;
}

}  // namespace

std::string XmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const size_t semi = text.find(';', i + 1);
            // The ';' must be within 12 bytes of '&', enough for #x plus eight digits. A longer or
            // unknown body leaves the '&' to be copied as is.
            if (semi != std::string_view::npos && semi - i <= 12) {
                const std::string value = entityText(text.substr(i + 1, semi - i - 1));
                if (!value.empty()) {
                    out += value;
                    // Scanning resumes after the ';', so decoded text is not unescaped again:
                    // &amp;lt; becomes &lt;.
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

bool HasSpaceOrControl(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace sorrel::upnp
