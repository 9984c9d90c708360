// Small file-system helpers that several layers need: whether a name is taken, the folder of a path,
// writing a whole buffer to a descriptor.
#pragma once

#include <string>
#include <string_view>

namespace sorrel {

// The folder part of a path with its trailing slash ("a/b/c" gives "a/b/"), empty when there is none:
// a name appended to it names a file beside the first.
std::string FolderOf(const std::string& path);

// The folder holding a path, as a path of its own to open, sync or ask about: "a/b/c" gives "a/b",
// "/c" gives "/" and "c" gives ".".
std::string ContainingFolder(const std::string& path);

// Writes all of bytes to fd, again after a signal or a short write; false when a write fails or writes
// nothing (a full non-blocking descriptor included). Nothing to write is true.
bool WriteAll(int fd, std::string_view bytes);

// True when something has this name, a link included even when it points nowhere (lstat).
bool PathExists(const std::string& path);

// True when the name leads to something once links are followed (stat); a dangling link is false.
bool PathTargetExists(const std::string& path);

}  // namespace sorrel
