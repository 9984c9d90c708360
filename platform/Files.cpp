/*
 * Pure string work on paths, plus lstat and stat queries and a looping descriptor write.
 */
#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sorrel {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ContainingFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // This differs from FolderOf, which keeps the slash and gives "" when there is none.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool PathTargetExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write ends with false instead of looping forever. EINTR is retried only when
        // nothing was written.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace sorrel
