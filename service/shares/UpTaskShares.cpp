/*
 * Finds a shared file by its bare name: walks the share list from its last record under the list's
 * lock, copies the first match's path and size, then checks outside the lock that it is still a
 * regular file.
 */
#include "service/shares/UpTaskShares.h"

#include <sys/stat.h>

#include "common/DBFileManagerClass.h"
#include "service/shares/ShareFileManagerClass.h"

namespace sorrel {

bool LocateSharedFileByName(TShareFilesManager& shares, const std::string& name, std::string& path,
                            int64_t& size) {
    // An empty name, or one holding '/', matches nothing.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    TDBFileServer& list = shares.List();
    std::string foundPath;
    int64_t foundSize = 0;
    list.Lock(true);
    for (int i = list.Count() - 1; i >= 0 && foundPath.empty(); --i) {
        const TShareFileInfo* info = list.GetItem(i);
        if (info == nullptr || info->ShareFileStatus == sfsDelete || info->FileSize <= 0) continue;
        const size_t cut = info->Path.find_last_of('/');
        const size_t start = cut == std::string::npos ? 0 : cut + 1;
        // Only the part after the last '/' is compared: "/a/b.txt" matches "b.txt".
        if (info->Path.compare(start, std::string::npos, name) != 0) continue;
        foundPath = info->Path;
        foundSize = info->FileSize;
    }
    list.Lock(false);
    struct stat info {};
    // The stat runs after the lock is released, so a file gone since listing returns false.
    if (foundPath.empty() || ::stat(foundPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    path = foundPath;
    size = foundSize;
    return true;
}

}  // namespace sorrel
