/*
 * Stat-based folder test that follows links, plus adding a trailing slash when none is there
 * (empty becomes "/").
 */
#include "FolderPaths.h"

#include <sys/stat.h>

namespace caskel {

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

}  // namespace caskel
