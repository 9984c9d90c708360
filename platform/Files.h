// Small file-system helpers that several layers need: whether a name is taken, the folder of a path.
#pragma once

#include <string>

namespace sorrel {

// The folder part of a path with its trailing slash ("a/b/c" gives "a/b/"), empty when there is none:
// a name appended to it names a file beside the first.
std::string FolderOf(const std::string& path);

// The folder holding a path, as a path of its own to open, sync or ask about: "a/b/c" gives "a/b",
// "/c" gives "/" and "c" gives ".".
std::string ContainingFolder(const std::string& path);

// True when something has this name, a link included even when it points nowhere (lstat).
bool PathExists(const std::string& path);

// True when the name leads to something once links are followed (stat); a dangling link is false.
bool PathTargetExists(const std::string& path);

}  // namespace sorrel
