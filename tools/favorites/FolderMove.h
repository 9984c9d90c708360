// Moving the Favorites folder's contents to a new folder. Entries are renamed without replacing
// (renameat2 RENAME_NOREPLACE); across file systems files are copied and then unlinked and folders
// are made and filled recursively; an existing file is overwritten only when the user agrees, and
// keeps its permissions. Nothing raises; whatever could not be moved is listed in the report.
// Only folders are recursed into, and symbolic links are moved as links, never followed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace caskel {

enum class TMoveCheck { Ok, NothingToMove, Refused };

// Whether the contents of oldDir may be moved into newDir. Refused (with the reason) for an empty,
// relative or root new folder, $HOME on either side, a root old folder, the same folder under two
// spellings, or a new folder inside the old one. NothingToMove when the old folder is empty text or
// does not exist.
TMoveCheck CheckMoveFolders(const std::string& oldDir, const std::string& newDir, std::string& reason);

struct TMoveReport {
    std::vector<std::string> leftBehind;  // "path: reason"
};

// Asked with the entry's name when the target exists; true overwrites it.
using TAskOverwrite = std::function<bool(const std::string& name)>;

// Both folders end with "/" or not; the destination must exist.
void MoveFolderContents(const std::string& source, const std::string& destination, const TAskOverwrite& ask,
                        TMoveReport& report);

}  // namespace caskel
