/*
 * Turns a link box's text into the service's request address, and turns the service's JSON answer
 * into the result boxes' values. AnalyseAnswer parses the answer and writes it back with
 * WriteJson. It undoes the escaped slashes and puts the real file name where the encoded one
 * stood. It then cuts up to three addresses out of that text, in order, and routes each to a line
 * by its tags. The text-cutting helpers rely on the exact layout WriteJson produces.
 */
#include "tools/linkhelper/LinkAnalysis.h"

#include <json.h>

#include <memory>

#include "tools/linkhelper/JsonText.h"

namespace tollet {

namespace {

constexpr int kMaxNameReplacements = 10;

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// The text of [from, to) when both ends exist and the range is not negative; nothing otherwise.
std::optional<std::string> cut(const std::string& text, size_t from, size_t to) {
    if (from == std::string::npos || to == std::string::npos || to < from) return std::nullopt;
    return text.substr(from, to - from);
}

// The first address: from "http://" to two characters before "}, {"; the address and everything
// through the ninth character from the start of "}, {" leave the text.
std::string takeSeparatedAddress(std::string& text) {
    const size_t start = text.find("http://");
    const size_t separator = text.find("}, {");
    if (separator == std::string::npos || separator < 2) return {};
    const std::optional<std::string> address = cut(text, start, separator - 2);
    if (!address) return {};
    text.erase(start, std::min(separator + 9, text.size()) - start);
    return *address;
}

std::string lastAddress(const std::string& text) {
    const size_t start = text.find("http://");
    const size_t key = text.find("UrlKey");
    // When "UrlKey" directly follows the address as the next member, the four bytes before it are
    // the closing quote, the comma, the blank and the key's opening quote, so key - 4 ends just
    // after the address.
    if (key == std::string::npos || key < 4) return {};
    return cut(text, start, key - 4).value_or(std::string());
}

bool isFalse(json_object* root, const char* name) {
    json_object* member = nullptr;
    // Only a boolean false counts. A missing State, or a State of another type, does not make a
    // refusal.
    return json_object_object_get_ex(root, name, &member) && json_object_is_type(member, json_type_boolean) &&
           !json_object_get_boolean(member);
}

}  // namespace

std::string PickCodeOf(const std::string& linkText) {
    const size_t slash = linkText.rfind('/');
    return slash == std::string::npos ? linkText : linkText.substr(slash + 1);
}

std::string BuildRequestAddress(const std::string& apiBase, const std::string& pickCode,
                                const std::string& token) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Every byte outside the unreserved set is encoded on its own in upper-case hex: "a b" gives
    // a%20b, and a byte 0xC4 gives %C4.
    for (unsigned char c : pickCode) {
        if (isUnreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return apiBase + "/?ct=upload_api&ac=get_pick_code_info&pickcode=" + encoded + "&checksum=" + token +
           "&version=1166";
}

std::string UnescapeSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\') {
            size_t end = i;
            while (end < text.size() && text[end] == '\\')
                ++end;
            // Example: \\\/ (three backslashes, then "/") gives "/", while a\\b, with no slash
            // after the run, is copied unchanged.
            if (end < text.size() && text[end] == '/') {
                out += '/';
                i = end + 1;
            } else {
                out.append(text, i, end - i);
                i = end;
            }
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string ReplaceEncodedName(const std::string& text, const std::string& fileName) {
    const size_t file = text.find("file=");
    const size_t key = text.find("key2=");
    // key == 0 is refused because key - 1 below would wrap around.
    if (file == std::string::npos || key == std::string::npos || key == 0) return text;
    // file + 5 skips "file=", and key - 1 leaves out the one separator byte before "key2=":
    // "file=abc&key2=x" gives abc.
    const std::optional<std::string> encoded = cut(text, file + 5, key - 1);
    // An empty name would be "found" at the start every time and prefix the text ten times.
    if (!encoded || encoded->empty()) return text;
    std::string out = text;
    // Occurrences are replaced anywhere in the text, first one first. The cap also ends the loop
    // when the file name itself contains the encoded text, which would otherwise be found again
    // after each replacement without end.
    for (int i = 0; i < kMaxNameReplacements; ++i) {
        const size_t at = out.find(*encoded);
        if (at == std::string::npos) break;
        out.replace(at, encoded->size(), fileName);
    }
    return out;
}

TLine RouteAddress(const std::string& address, const TLineTags& tags, TLine fallback) {
    // Tags are tried in the order Unicom, Telecom, Backup, and the first one contained wins over
    // the fallback.
    for (int line = lnUnicom; line <= lnBackup; ++line) {
        const std::string& tag = tags[static_cast<size_t>(line)];
        if (!tag.empty() && address.find(tag) != std::string::npos) return static_cast<TLine>(line);
    }
    return fallback;
}

TAnalysis AnalyseAnswer(const std::string& answer, const TLineTags& tags) {
    TAnalysis result;
    std::unique_ptr<json_object, decltype(&json_object_put)> root(json_tokener_parse(answer.c_str()),
                                                                  json_object_put);
    json_object* urls = nullptr;
    if (!root || !json_object_is_type(root.get(), json_type_object) || isFalse(root.get(), "State") ||
        !json_object_object_get_ex(root.get(), "DownloadUrl", &urls) ||
        !json_object_is_type(urls, json_type_array) || json_object_array_length(urls) == 0) {
        result.Refused = true;
        // Message is read with MemberValues, so a nested Message counts too, and several are
        // joined.
        const std::string message = root ? MemberValues(root.get(), "Message") : std::string();
        for (auto& link : result.Links)
            link = message;
        return result;
    }
    const std::string fileName = MemberValues(root.get(), "FileName");
    // The cutting below works on this rewritten text, not on the bytes received, so it depends
    // only on WriteJson's layout.
    std::string text = UnescapeSlashes(WriteJson(root.get()));
    text = ReplaceEncodedName(text, fileName);

    // An address whose tags match no line goes to the box of its position: first Unicom, second
    // Telecom, third Backup. When two addresses route to the same line, the later one is left in
    // the box. An address that is not found is an empty text, and it still sets its box to empty.
    const std::string first = takeSeparatedAddress(text);
    result.Links[RouteAddress(first, tags, lnUnicom)] = first;
    const std::string second = takeSeparatedAddress(text);
    result.Links[RouteAddress(second, tags, lnTelecom)] = second;
    const std::string third = lastAddress(text);
    result.Links[RouteAddress(third, tags, lnBackup)] = third;

    result.FileName = fileName;
    result.Sha1 = MemberValues(root.get(), "Sha1");
    return result;
}

}  // namespace tollet
