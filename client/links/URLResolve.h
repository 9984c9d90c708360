// What a piece of text is, for the client's dialogs and its clipboard monitor: an address splitter that
// cuts by plain text rules, and the checks built on it (download address, another download manager's
// link, net-disk file page, the product's own file link), plus the collection of quoted pieces.
//
// Texts are UTF-8. A backslash or "?", "=", "@" in UTF-8 is always that character (multi-byte sequences
// hold no ASCII bytes), so the code page's lead-byte rule needs no separate pass here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

class TURLResolve {
public:
    std::string Document;  // the last path segment, without parameters and bookmark
    std::string Protocol;  // the scheme, before "://"
    std::string URI;       // the whole address after slash normalisation
    std::string Port;
    std::string Path;  // up to and including the last "/"
    std::string Host;
    std::string Bookmark;  // after "#"
    std::string UserName;
    std::string Password;
    std::string Params;  // from the "?" (or "=") on, before "#"

    explicit TURLResolve(std::string_view address = {});
    void Parse(std::string_view address);
};

// The text before the first delimiter (compared with case); the text keeps what follows it, or becomes
// empty when there is none.
std::string CutToken(std::string& text, std::string_view delimiter);
// 1-based position of the last occurrence of sub beginning at or before start (-1: the end), ignoring
// case; 0 when there is none.
size_t FindLastText(std::string_view sub, std::string_view text, long start);

bool IsDownloadUrl(std::string_view text);
bool IsManagerSchemeUrl(std::string_view text);
bool IsNetDiskFilePage(std::string_view text);
bool IsFileLink(std::string_view text);
// The pieces between one-character delimiter pairs, in order; true when at least one was found. False
// without touching anything when no list is given.
bool ExtractEnclosed(std::string_view text, char opening, char closing, std::vector<std::string>* list);
// True while a net-disk account is logged in.
bool IsUserLoggedIn();

}  // namespace sorrel
