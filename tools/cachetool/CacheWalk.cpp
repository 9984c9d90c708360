/*
 * Walks the cache folder depth first on file descriptors: each level is a Listing opened with
 * openat relative to its parent's descriptor, and each entry is examined with fstatat without
 * following links. search reports matching regular files through the callback, while clean unlinks
 * entries and then tries to remove each subfolder. Both stop once the shared cancel flag is seen
 * and pass the cancellation up the recursion. The public functions only trim the folder name and
 * start the walk at the current directory.
 */
#include "CacheWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace wendle {
namespace {

// ASCII-only lowering, so bytes of other characters, including UTF-8 sequences, compare unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A listing of one folder, opened relative to its parent without following a link.
class Listing {
public:
    // The cache folder itself may be reached through a link; nothing below it is.
    Listing(int parent, const char* name) {
        // Only the top call passes AT_FDCWD, so only the starting folder may be a symbolic link;
        // every deeper openat refuses one. A failed open leaves dir_ null and ok() false.
        int follow = parent == AT_FDCWD ? 0 : O_NOFOLLOW;
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC);
        if (fd < 0) return;
        // On success the DIR owns fd and closedir releases it; on failure the descriptor is closed
        // here.
        dir_ = ::fdopendir(fd);
        if (dir_ == nullptr) ::close(fd);
    }
    ~Listing() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    bool ok() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    // The next name other than "." and ".."; false at the end.
    bool next(std::string& name) {
        // readdir returns null both at the end and on an error, so either one ends the listing.
        while (dirent* entry = ::readdir(dir_)) {
            name = entry->d_name;
            if (name != "." && name != "..") return true;
        }
        return false;
    }

private:
    DIR* dir_ = nullptr;
};

bool search(int parent, const char* name, const std::string& path, const TSearchOptions& options,
            const std::atomic<bool>& cancel, const std::function<void(TCacheFile&&)>& onFile) {
    Listing listing(parent, name);
    // A folder that cannot be opened counts as empty and does not stop the walk.
    if (!listing.ok()) return true;
    std::string entry;
    // The flag is read before each entry; a relaxed load is enough for a request that only stops
    // the loop early.
    while (!cancel.load(std::memory_order_relaxed) && listing.next(entry)) {
        struct stat st {};
        // An entry that vanished or cannot be examined is skipped; AT_SYMLINK_NOFOLLOW makes a
        // link report itself, and the S_ISREG test below then drops it.
        if (::fstatat(listing.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string full = path + "/" + entry;
        if (S_ISDIR(st.st_mode)) {
            // A false return means the walk was cancelled inside the subfolder, and it is passed
            // straight up without reading more entries.
            if (!search(listing.fd(), entry.c_str(), full, options, cancel, onFile)) return false;
            continue;
        }
        if (!S_ISREG(st.st_mode) || !PassesFilter(entry, options.filter)) continue;
        time_t t = st.st_atim.tv_sec;
        // Both bounds are excluded: with start 100 and end 200, access times 100 and 200 are
        // dropped and 150 is reported.
        if (!options.anyTime && !(options.start < t && t < options.end)) continue;
        TCacheFile file;
        size_t dot = entry.rfind('.');
        // The extension is what follows the last dot: "a.tar.gz" gives "gz", while "README" and
        // "name." give an empty one.
        file.ext = dot == std::string::npos ? std::string() : entry.substr(dot + 1);
        file.name = std::move(entry);
        file.path = std::move(full);
        file.size = static_cast<uint64_t>(st.st_size);
        file.accessTime = t;
        onFile(std::move(file));
    }
    // Checked once more so that a cancel set after the last entry still reports the walk as
    // cancelled.
    return !cancel.load();
}

bool clean(int parent, const char* name, const std::atomic<bool>& cancel, TCleanCounts& counts) {
    Listing listing(parent, name);
    if (!listing.ok()) return true;
    std::string entry;
    while (!cancel.load(std::memory_order_relaxed) && listing.next(entry)) {
        struct stat st {};
        if (::fstatat(listing.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Children go first so the folder can then be removed with AT_REMOVEDIR.
            if (!clean(listing.fd(), entry.c_str(), cancel, counts)) return false;
            ::unlinkat(listing.fd(), entry.c_str(), AT_REMOVEDIR);  // a folder that is not empty stays
            continue;
        }
        // handled counts every entry that is not a folder, including ones deleted at the first
        // attempt.
        counts.handled.fetch_add(1);
        if (::unlinkat(listing.fd(), entry.c_str(), 0) == 0) continue;
        // When the first unlink fails, a regular file gets mode 0644 and one more unlink is tried;
        // only a failure of that second try is counted.
        if (S_ISREG(st.st_mode)) ::fchmodat(listing.fd(), entry.c_str(), 0644, 0);
        if (::unlinkat(listing.fd(), entry.c_str(), 0) != 0) counts.failed.fetch_add(1);
    }
    return !cancel.load();
}

}  // namespace

// An empty filter matches every name too, since no character is compared. Example: "IMG.GIF" with
// ".gif" gives offset 3 and compares ".GIF" to ".gif", which matches.
bool PassesFilter(const std::string& name, const std::string& filter) {
    if (filter == "*") return true;
    if (name.size() < filter.size()) return false;
    size_t offset = name.size() - filter.size();
    for (size_t i = 0; i < filter.size(); ++i)
        if (lower(name[offset + i]) != lower(filter[i])) return false;
    return true;
}

std::string SizeText(uint64_t size) {
    // Rounds up to whole KiB: 0 gives "0 KB", 1024 gives "1 KB" and 1025 gives "2 KB".
    return std::to_string(size / 1024 + (size % 1024 != 0 ? 1 : 0)) + " KB";
}

std::string AccessTimeText(time_t t) {
    // localtime_r fills this local struct, so calls on different threads share no buffer.
    struct tm local {};
    ::localtime_r(&t, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

bool SearchCache(const std::string& folder, const TSearchOptions& options, const std::atomic<bool>& cancel,
                 const std::function<void(TCacheFile&&)>& onFile) {
    std::string path = folder;
    // Trailing slashes are cut but a lone "/" is kept: "/cache//" becomes "/cache" and "/" stays
    // "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return search(AT_FDCWD, path.c_str(), path, options, cancel, onFile);
}

bool CleanCache(const std::string& folder, const std::atomic<bool>& cancel, TCleanCounts& counts) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return clean(AT_FDCWD, path.c_str(), cancel, counts);
}

}  // namespace wendle
