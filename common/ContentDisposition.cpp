#include "common/ContentDisposition.h"

#include <map>

#include "common/UrlLinkClass.h"
#include "common/Utf8Text.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value at `at` (after "="): a quoted string with its escapes taken out, or a token up to ";".
// `at` moves past it.
std::string ReadValue(std::string_view text, size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    std::string value;
    if (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at];
        }
        if (at < text.size()) ++at;  // the closing quote
        // Anything between the closing quote and the next ";" is not part of the value.
        const size_t semi = text.find(';', at);
        at = semi == std::string_view::npos ? text.size() : semi;
        return value;
    }
    const size_t semi = text.find(';', at);
    const size_t end = semi == std::string_view::npos ? text.size() : semi;
    value = TrimBlanks(text.substr(at, end - at));
    at = end;
    return value;
}

// The parameters after the disposition type, names lower-cased; the first of each name counts.
std::map<std::string, std::string> ReadParameters(std::string_view text, size_t at) {
    std::map<std::string, std::string> params;
    while (at < text.size()) {
        if (text[at] == ';' || text[at] == ' ' || text[at] == '\t') {
            ++at;
            continue;
        }
        const size_t stop = text.find_first_of("=;", at);
        const std::string name =
            AsciiLower(TrimBlanks(text.substr(at, stop == std::string_view::npos ? text.npos : stop - at)));
        if (stop == std::string_view::npos) break;
        at = stop;
        if (text[at] == ';') continue;  // a parameter without a value
        ++at;
        std::string value = ReadValue(text, at);
        params.emplace(name, std::move(value));
    }
    return params;
}

// An RFC 5987 value, charset'language'percent-encoded bytes, as UTF-8; false when it is not one.
bool DecodeExtValue(const std::string& value, std::string& name) {
    const size_t first = value.find('\'');
    const size_t second = first == std::string::npos ? first : value.find('\'', first + 1);
    if (second == std::string::npos) return false;
    const std::string charset = TrimBlanks(value.substr(0, first));
    if (charset.empty()) return false;
    std::string bytes;
    for (size_t i = second + 1; i < value.size(); ++i) {
        if (value[i] == '%') {
            if (i + 2 >= value.size()) return false;
            const int hi = HexValue(value[i + 1]), lo = HexValue(value[i + 2]);
            if (hi < 0 || lo < 0) return false;
            bytes += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            bytes += value[i];
        }
    }
    return CharsetToUtf8(bytes, charset, name);
}

}  // namespace

std::string GetDispositionFileName(std::string_view disposition) {
    const size_t semi = disposition.find(';');
    if (AsciiLower(TrimBlanks(disposition.substr(0, semi))) != "attachment" || semi == std::string_view::npos)
        return {};
    const auto params = ReadParameters(disposition, semi + 1);
    std::string name;
    const auto ext = params.find("filename*");
    if (ext == params.end() || !DecodeExtValue(ext->second, name)) {
        const auto plain = params.find("filename");
        if (plain == params.end()) return {};
        name = IsUtf8Text(plain->second) ? plain->second : AnsiToUtf8(plain->second);
    }
    // Trimmed again after cleaning (a dropped control character can leave blanks at the end), and then
    // checked: "." or ".." would name the save folder or its parent.
    std::string clean = TrimBlanks(CleanExternalFileName(TrimBlanks(name)));
    if (clean == "." || clean == "..") return {};
    return clean;
}

}  // namespace sorrel
