// The client's small helpers of start-up and the dialogs: URL percent-coding of byte strings, the
// port box's key filter, path and folder-walk helpers, ini access with the 255-character read, and the
// desktop registration that lets a clicked sorrel:// link reach the client.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

// Bytes of "!$'()*-.0-9@A-Z_a-z" stay, a space becomes "+", every other byte "%" and two lower-case
// hexadecimal digits.
std::string UrlEncode(std::string_view bytes);
// "%%" a percent sign, "%" and two hexadecimal digits (either case) that byte, "+" a space. A "%"
// without two hexadecimal digits after it makes the whole result empty.
std::string UrlDecode(std::string_view bytes);

// '0'..'9' and every character below 32 except carriage return.
bool IsDigitOrControlKey(char16_t key);

// The path with "/" appended unless it is empty or ends with one.
std::string IncludeTrailingPathDelimiter(const std::string& path);
bool IsDotDirectory(std::string_view name);

// Appends the folder's files (hidden ones too), then walks its subfolders with depth - 1 while the
// depth is not negative: depth 0 lists the folder and its direct subfolders. Symbolic links to folders
// are not followed. A set cancel flag stops the walk at once.
void ListFilesRecursive(std::vector<std::string>& list, const std::string& folder, int depth,
                        const std::atomic<bool>* cancel = nullptr);

// At most 255 characters of the value (the default when the key is missing).
std::string ReadIniString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& def);
bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value);

// The client's desktop entry ($XDG_DATA_HOME/applications/sorrel.desktop, running the program with
// the link as its argument) and the user's default handler for x-scheme-handler/sorrel in
// $XDG_CONFIG_HOME/mimeapps.list. The entry is rewritten only when it changed. False on a write
// failure or a program path with control characters.
bool RegisterClientDesktopEntry(const std::string& program);
std::string ClientDesktopEntryPath();

}  // namespace sorrel
