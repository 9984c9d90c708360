/*
 * Removes one file named by an absolute path, and refuses a path that ends in a slash, has a "."
 * or ".." part, or names a folder. It opens the parent folder once. It then does the no-follow
 * stat and the unlink relative to that descriptor, so both steps look in the same folder. A
 * symbolic link in the last place is removed itself.
 */
#include "client/legacy/RecordedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/UniqueFd.h"

namespace sorrel {

TRemoveResult RemoveRecordedFile(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.back() == '/') return TRemoveResult::Refused;
    // Every part must be a plain name: "." and ".." would lead somewhere the record does not name.
    size_t at = 1;
    // The parts between slashes are walked in turn. For "/a/b", at 1 finds end 2 and the part "a",
    // then at 3 finds end 4 (the size) and the part "b", and at 5 the loop ends.
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part(path.data() + at, end - at);
        if (part == "." || part == "..") return TRemoveResult::Refused;
        at = end + 1;
    }
    const size_t slash = path.rfind('/');
    // For "/x" the only slash is at 0, so the folder is "/" rather than an empty string.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const TUniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // ENOENT at any step gives Missing, so RecordedFileGone treats an already vanished file like a
    // removed one.
    if (!dir.Valid()) return errno == ENOENT ? TRemoveResult::Missing : TRemoveResult::Failed;
    struct stat st {};
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TRemoveResult::Missing : TRemoveResult::Failed;
    // The stat does not follow links, so a link to a folder counts as a link and is removed.
    if (S_ISDIR(st.st_mode)) return TRemoveResult::Refused;
    if (::unlinkat(dir.Get(), name.c_str(), 0) != 0)
        return errno == ENOENT ? TRemoveResult::Missing : TRemoveResult::Failed;
    return TRemoveResult::Removed;
}

}  // namespace sorrel
