/*
 * Parses and builds file links laid out as prefix|kind|name|size|hash|/. ParseLink checks the
 * prefix and hands the rest to the TBrenmoorFileLink constructor, which cuts the fields off the
 * front with CutLinkField, decodes a Base64 name and cleans it. ParseLink then refuses a file or
 * play link with a bad size or hash. MakeFileLink writes the same layout so that its name reads
 * back unchanged.
 */
#include "common/UrlLinkClass.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/CommonFunc.h"
#include "common/SHA1.h"
#include "common/StrEnCoding.h"
#include "common/Utf8Text.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

constexpr std::string_view kBase64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Each byte as the character of the same code.
std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Bytes 0x80-0xFF take two UTF-8 bytes: 0xE9 becomes 0xC3 (0xC0|3) and 0xA9
            // (0x80|0x29).
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool parseSize(std::string_view text, int64_t& size) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    // from_chars takes a leading "-" but no "+"; the end check refuses trailing text and size >= 0
    // refuses a negative, so "12" passes while "-1", "12a" and "" fail, as does an overflow
    // through its error.
    return error == std::errc() && end == text.data() + text.size() && size >= 0;
}

}  // namespace

bool IsBase64Text(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return kBase64Chars.find(c) != std::string_view::npos; });
}

std::string CutLinkField(std::string& text) {
    const size_t bar = text.find('|');
    if (bar == std::string::npos) return text;
    std::string field = text.substr(0, bar);
    text.erase(0, bar + 1);
    return field;
}

uint8_t GetLinkKind(std::string_view word) {
    const std::string w = AsciiLower(word);
    if (w == "file") return lkFile;
    if (w == "play") return lkPlay;
    return lkNone;
}

std::string CleanExternalFileName(std::string_view name) {
    const size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string kept;
    for (size_t p = 0; p < name.size();) {
        const size_t n = Utf8SequenceAt(name, p);
        if (n == 0) {
            kept += '_';
            ++p;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(name[p]);
        // Single-byte controls (below 0x20 and 0x7F) are dropped, while multi-byte characters are
        // kept whole, so "a\x01b" becomes "ab".
        if (n > 1 || (c >= 0x20 && c != 0x7F)) kept.append(name.substr(p, n));
        p += n;
    }
    kept = ReplaceInvalidFileNameChars(kept, false);
    if (kept == "." || kept == "..") return {};
    return kept;
}

TBrenmoorFileLink::TBrenmoorFileLink(std::string rest) {
    Kind = GetLinkKind(CutLinkField(rest));
    if (Kind == lkNone) return;
    // When the fields run out, CutLinkField keeps returning the last one, so "file|a.txt" also
    // gives "a.txt" as size text and Size becomes -1.
    std::string name = CutLinkField(rest);
    if (IsBase64Text(name)) {
        const std::string bytes = Base64DecodeString(name);
        name = IsUtf8Text(bytes) ? bytes : latin1ToUtf8(bytes);
    }
    Name = CleanExternalFileName(name);
    if (!parseSize(CutLinkField(rest), Size)) Size = -1;
    HashText = CutLinkField(rest);
}

std::unique_ptr<TBrenmoorFileLink> TBrenmoorLinkManager::ParseLink(std::string_view text) {
    if (text.size() < kFileLinkPrefix.size() ||
        AsciiLower(text.substr(0, kFileLinkPrefix.size())) != kFileLinkPrefix)
        return nullptr;
    text.remove_prefix(kFileLinkPrefix.size());
    if (!text.empty()) text.remove_prefix(1);  // the "|" that opens the fields
    auto link = std::make_unique<TBrenmoorFileLink>(std::string(text));
    // Only file and play links are checked; a link of another kind comes back with Kind lkNone.
    if (link->Kind != lkNone) {
        TSHA1Digest hash;
        if (link->Size < 0 || !HexToSHA1Digest(link->HashText, hash)) return nullptr;
    }
    return link;
}

std::string MakeFileLink(std::string_view hashText, std::string_view name, int html, int64_t size) {
    // A name of Base64 letters would be decoded by the reader, and a "|" would end the field early.
    const bool encode = IsBase64Text(name) || name.find('|') != std::string_view::npos;
    const std::string field = encode ? Base64EncodeBytes(name) : std::string(name);
    const std::string link = std::string(kFileLinkPrefix) + "|file|" + field + "|" + std::to_string(size) +
                             "|" + std::string(hashText) + "|/";
    // Any html value other than 1 gives the plain link.
    if (html != 1) return link;
    return "<a href=\"" + XmlEscape(link) + "\">" + XmlEscape(name) + "</a><br>";
}

}  // namespace sorrel
