// Backing the favorites up and restoring them: export collects every ".url" shortcut below the
// Favorites root (depth first, in listing order; links are not followed) and stores the list in a
// .fbk file written to a temporary file and renamed into place; import reads and checks the whole
// file first, then writes each shortcut below the root under the first free name ("title.url",
// "title1.url", ...), probed with O_CREAT|O_EXCL|O_NOFOLLOW, its folders made without following links.
// Nothing raises; a command that fails changes neither the favorites nor the file.
#pragma once

#include <string>
#include <vector>

#include "FbkArchive.h"

namespace caskel {

struct TBackupResult {
    bool ok = false;
    std::string error;  // why the command did nothing (ok false)
    size_t count = 0;   // shortcuts stored or written
    size_t failed = 0;  // import: shortcuts that could not be written
};

class CFavoriteBackup {
public:
    enum Mode { Export = 0, Import = 1 };

    CFavoriteBackup(std::string root, std::string path, Mode mode);

    TBackupResult Run();

    // Appends the shortcuts below a folder of the root (ending in "/") to the list.
    void CollectShortcuts(const std::string& folder);
    // Writes the list's shortcuts below the root and empties the list; returns the failures.
    size_t WriteShortcuts(const std::string& root);

    std::vector<CInetShortcut>& List() { return list_; }

private:
    std::vector<CInetShortcut> list_;
    std::string root_;  // ends in "/"
    std::string path_;
    Mode mode_;
};

// A ".url" file's text, in the order DEFAULT BASEURL, then InternetShortcut URL.
std::string ShortcutFileText(const std::string& url);

}  // namespace caskel
