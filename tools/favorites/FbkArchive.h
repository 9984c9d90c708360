// The .fbk favorites backup: a class-library serialisation archive of a list of "CInetShortcut"
// objects (schema 1), each three ANSI (GBK) texts. Little-endian, read and written field by field.
//
// Reading is strict, and complete before the caller writes anything: only the one class and schema,
// a class reference only to that class, no object references, exactly three texts per object, every
// count and length within the bytes that remain, no Unicode string marker; and every text must be
// safe to use below the Favorites root (title and folder components: not ".", "..", no "/", "\"
// inside a title, no NUL; folders relative; no CR, LF or NUL in a URL). Bytes after the list are
// ignored, as the archive reader of the format does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace caskel {

// One Internet shortcut, texts in UTF-8. folder is relative to the Favorites root, its levels
// separated by "\" (empty for the root itself).
struct CInetShortcut {
    std::string title;
    std::string url;
    std::string folder;

    bool operator==(const CInetShortcut&) const = default;
};

std::string StoreShortcuts(const std::vector<CInetShortcut>& list);

// False with a reason when the bytes are not such an archive; the list is filled only on success.
bool LoadShortcuts(std::string_view bytes, std::vector<CInetShortcut>& list, std::string& error);

}  // namespace caskel
