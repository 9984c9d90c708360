// What the dialog does with listed files, apart from the windows: whether a file may be opened with
// the desktop's default application, copying with replacement, and distinct names for one save.
#pragma once

#include <string>
#include <vector>

namespace wendle {

// False (with the reason) for anything that opening could run: a file with an execute bit, a
// desktop entry, an executable, library or script by its content type; and for anything but a
// regular file (a link is not followed).
bool MayOpen(const std::string& path, std::string& reason);

// Copies a regular file (never through a link) to target, replacing it; through a temporary file in
// the target's folder, so a failed copy leaves an existing target whole. 0 or the errno.
int CopyFileReplacing(const std::string& from, const std::string& target);

// The names to save under, in order: a name met again gets " (2)", " (3)"... before its extension.
std::vector<std::string> DistinctNames(const std::vector<std::string>& names);

}  // namespace wendle
