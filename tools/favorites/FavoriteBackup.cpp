/*
 * Moves favorites between the Favorites folder and a .fbk file through one list of shortcuts.
 * Export fills list_ by a recursive walk from root_, turns it into bytes with StoreShortcuts and
 * empties it before writing. Import fills list_ with LoadShortcuts from the file's bytes, and
 * WriteShortcuts writes each entry back below the root and empties the list again. Folders travel
 * as backslash-separated paths relative to the root, and Fd closes each descriptor when its holder
 * goes out of scope.
 */
#include "FavoriteBackup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/IniFile.h"

namespace caskel {
namespace {

// URLs read from shortcut files are cut to this many bytes before they are stored.
constexpr size_t kMaxUrl = 1023;
// Import refuses files larger than 512 MiB before reading them into memory.
constexpr size_t kMaxBackup = 512u << 20;

struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    // Swapping hands the old descriptor to the moved-from holder, whose destructor closes it;
    // openFolder relies on this to close each parent level.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool endsWithUrlNoCase(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".url";
}

// Cut to at most n bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string s, size_t n) {
    if (s.size() <= n) return s;
    size_t end = 0;
    // Steps through whole sequences from the start and stops before the first one that would cross
    // n; with n 3 and "abé" (é taking two bytes) the result is "ab".
    while (end < s.size()) {
        size_t len = sorrel::Utf8SequenceLength(static_cast<unsigned char>(s[end]));
        if (end + len > n) break;
        end += len;
    }
    s.resize(end);
    return s;
}

std::string errorText(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

// Opens (making when missing) each level of a "\"-separated relative folder below dirfd, never
// following a link.
Fd openFolder(int rootFd, const std::string& folder) {
    // The root descriptor is duplicated so the caller's stays open when current moves on; an empty
    // folder returns this duplicate of the root.
    Fd current(::dup(rootFd));
    size_t start = 0;
    while (!folder.empty() && current.fd >= 0) {
        size_t end = folder.find('\\', start);
        std::string part = folder.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An existing entry is accepted here; whether it is a usable folder is decided by the
        // openat below.
        if (::mkdirat(current.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
        // O_NOFOLLOW makes a link at any level fail the open, which ends the loop and returns an
        // invalid Fd.
        Fd next(::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        current = std::move(next);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return current;
}

}  // namespace

std::string ShortcutFileText(const std::string& url) {
    return "[DEFAULT]\nBASEURL=" + url + "\n[InternetShortcut]\nURL=" + url + "\n";
}

CFavoriteBackup::CFavoriteBackup(std::string root, std::string path, Mode mode)
    : root_(std::move(root)), path_(std::move(path)), mode_(mode) {
    if (root_.empty() || root_.back() != '/') root_ += '/';
}

void CFavoriteBackup::CollectShortcuts(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + name;
        struct stat st {};
        // lstat reports a link as itself, so neither S_ISDIR nor S_ISREG holds and the link is
        // skipped.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            CollectShortcuts(path + "/");
        } else if (S_ISREG(st.st_mode) && endsWithUrlNoCase(name)) {
            CInetShortcut s;
            s.title = name.substr(0, name.size() - 4);
            s.url = cutUtf8(sorrel::TIniFile(path).ReadString("InternetShortcut", "URL", ""), kMaxUrl);
            // folder starts with root_ and ends in "/": for root "/fav/" and folder "/fav/a/b/"
            // this gives "a/b/", then "a/b", then "a\b", while the root itself gives an empty
            // folder.
            std::string relative = folder.substr(root_.size());
            if (!relative.empty()) relative.pop_back();
            for (char& c : relative)
                if (c == '/') c = '\\';
            s.folder = relative;
            list_.push_back(std::move(s));
        }
    }
}

size_t CFavoriteBackup::WriteShortcuts(const std::string& root) {
    size_t failed = 0;
    // If the root cannot be opened, every shortcut is counted as failed.
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const CInetShortcut& s : list_) {
        Fd dir = rootFd.fd < 0 ? Fd() : openFolder(rootFd.fd, s.folder);
        bool written = false;
        // Names are probed as "t.url", "t1.url", "t2.url" and so on up to 999999. O_EXCL makes a
        // taken name fail with EEXIST, which moves on to the next one, while any other error or a
        // failed write ends the attempts for this shortcut.
        for (unsigned attempt = 0; dir.fd >= 0 && attempt < 1000000; ++attempt) {
            std::string name = s.title + (attempt == 0 ? "" : std::to_string(attempt)) + ".url";
            Fd file(
                ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (file.fd < 0 && errno == EEXIST) continue;
            written = file.fd >= 0 && sorrel::WriteAll(file.fd, ShortcutFileText(s.url));
            break;
        }
        if (!written) ++failed;
    }
    // The list is emptied whatever the outcome, so a second call writes nothing.
    list_.clear();
    return failed;
}

TBackupResult CFavoriteBackup::Run() {
    TBackupResult result;
    if (mode_ == Export) {
        CollectShortcuts(root_);
        std::string bytes = StoreShortcuts(list_);
        result.count = list_.size();
        list_.clear();
        // The process id keeps the temporary name apart from another run's, and O_EXCL still
        // refuses a leftover file of the same name.
        std::string temp = path_ + ".tmp" + std::to_string(::getpid());
        Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.fd < 0) {
            result.error = errorText(path_, errno);
            return result;
        }
        // fsync comes before rename so the target never names a partly written file; on any
        // failure the temporary file is removed and the old backup stays.
        if (!sorrel::WriteAll(out.fd, bytes) || ::fsync(out.fd) != 0 ||
            ::rename(temp.c_str(), path_.c_str()) != 0) {
            result.error = errorText(path_, errno);
            ::unlink(temp.c_str());
            return result;
        }
        result.ok = true;
        return result;
    }
    Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
        result.error = errorText(path_, errno);
        return result;
    }
    // Folders, devices and files over the limit are rejected before any memory is allocated.
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxBackup) {
        result.error = path_ + ": not a backup file";
        return result;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(in.fd, bytes.data() + done, bytes.size() - done);
        // Interrupted reads are retried; end of file or an error stops the loop, and LoadShortcuts
        // checks whatever bytes were read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    std::string why;
    // On failure LoadShortcuts leaves list_ unchanged, so nothing is written from a bad file.
    if (!LoadShortcuts(bytes, list_, why)) {
        result.error = path_ + ": " + why;
        return result;
    }
    result.count = list_.size();
    // ok is true even when some shortcuts failed; failed tells how many.
    result.failed = WriteShortcuts(root_);
    result.ok = true;
    return result;
}

}  // namespace caskel
