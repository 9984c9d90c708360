// Small path questions the Favorites units share.
#pragma once

#include <string>

namespace caskel {

// Whether path names a folder (a link to one counts).
bool IsFolder(const std::string& path);

// path with one "/" at its end.
std::string WithSlash(std::string path);

}  // namespace caskel
