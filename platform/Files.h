// Small file-system helpers that several layers need: whether a name is taken.
#pragma once

#include <string>

namespace sorrel {

// True when something has this name, a link included even when it points nowhere (lstat).
bool PathExists(const std::string& path);

// True when the name leads to something once links are followed (stat); a dangling link is false.
bool PathTargetExists(const std::string& path);

}  // namespace sorrel
