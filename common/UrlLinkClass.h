// File links: "sorrel://|file|<name>|<size>|<content hash>|/" names a file by its content hash, name
// and size, so it can be fetched from peers without a source address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

inline constexpr std::string_view kFileLinkPrefix = "sorrel://";

// Link kinds by their first field.
enum : uint8_t { lkNone = 0, lkFile = 1, lkPlay = 2 };

struct TParseList {
    std::string Name;
    std::string Value;
};

class TBrenmoorFileLink {
public:
    // Reads the fields that follow the prefix and its "|".
    explicit TBrenmoorFileLink(std::string rest);

    uint8_t Kind = lkNone;
    std::string Name;  // a bare file name, or empty
    int64_t Size = 0;
    std::string HashText;  // 40 hexadecimal digits for a file or play link
    std::vector<TParseList> ParseList;
};

class TBrenmoorLinkManager {
public:
    // The link, or null when the text is not a link or a file or play link has a size that is not a
    // non-negative number or a hash that is not 40 hexadecimal digits.
    static std::unique_ptr<TBrenmoorFileLink> ParseLink(std::string_view text);
};

// The plain link, or with html 1 the anchor <a href="link">name</a><br> with the name escaped.
// A name that would not read back as written (it contains "|" or reads as Base64) goes in Base64.
std::string MakeFileLink(std::string_view hashText, std::string_view name, int html, int64_t size);

// Every character is a Base64 letter or "=" (true for an empty text).
bool IsBase64Text(std::string_view text);
// The text before the first "|", removed from the text with the "|"; the whole text, left as it was,
// when there is no "|".
std::string CutLinkField(std::string& text);
// 1 "file", 2 "play" (any case), 0 otherwise.
uint8_t GetLinkKind(std::string_view word);

// A file name from outside (a link, a URL, a Base64 text) made safe to create: the last component on
// "/" and "\", control characters dropped, forbidden characters replaced by "_", invalid UTF-8 bytes
// replaced by "_". Empty when nothing usable is left ("", "." and "..").
std::string CleanExternalFileName(std::string_view name);

}  // namespace sorrel
