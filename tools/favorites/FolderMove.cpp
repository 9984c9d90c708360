/*
 * Moves every entry of one folder into another, one entry at a time, and records whatever stays
 * behind in the report instead of stopping. Each entry is first renamed without replacing. If the
 * name is taken, it goes to the overwrite path. If the entry is on another file system, folders
 * are recreated and filled recursively, links are recreated, and regular files are copied through
 * a temporary file. CheckMoveFolders compares canonical paths and is meant to run before
 * MoveFolderContents, whose destination must already exist.
 */
#include "FolderMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "FolderPaths.h"
#include "platform/Files.h"
#include "platform/ShellFolders.h"

namespace caskel {
namespace {

namespace fs = std::filesystem;

// Resolves links in the part of the path that exists. If that fails, it falls back to lexical
// normalisation, so "/a/./b/../c" becomes "/a/c".
std::string canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(path), ec);
    return ec ? fs::path(path).lexically_normal().string() : p.string();
}

// Both paths must stat, following links. Matching device and inode then catch one folder reached
// under two spellings that the canonical strings did not match.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Owns one descriptor and closes it on scope exit; -1 means there is none. It is not copyable, so
// the descriptor is closed exactly once.
struct TFolderFd {
    int fd = -1;
    explicit TFolderFd(int f) : fd(f) {}
    ~TFolderFd() {
        if (fd >= 0) ::close(fd);
    }
    TFolderFd(const TFolderFd&) = delete;
    TFolderFd& operator=(const TFolderFd&) = delete;
};

// Copies a regular file to a new temporary file beside target, then renames it into place:
// replacing the target when replace is set, else only when the name is free. Keeps mode and times.
int copyInto(const std::string& from, const std::string& target, bool replace) {
    // O_NOFOLLOW makes the open fail when from is itself a symbolic link.
    TFolderFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return errno;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return errno;
    // For example, target "/new/a.url" in process 4242 gives "/new/a.url.caskel-4242". Keeping it
    // beside the target lets the final rename stay on one file system.
    std::string temp = target + ".caskel-" + std::to_string(::getpid());
    int code = 0;
    {
        // This inner scope closes out before the rename and the unlink below.
        TFolderFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) return errno;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in.fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried; 0 means end of file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                code = errno;
                break;
            }
            if (n == 0) break;
            if (!sorrel::WriteAll(out.fd, std::string_view(buffer, static_cast<size_t>(n)))) {
                code = errno;
                break;
            }
        }
        // Permission bits, access and modification times are copied from the source. fsync makes
        // the data durable before the name appears.
        timespec times[2] = {st.st_atim, st.st_mtim};
        if (code == 0 && (::fchmod(out.fd, st.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0 ||
                          ::fsync(out.fd) != 0))
            code = errno;
    }
    if (code == 0) {
        // Without replace, RENAME_NOREPLACE fails with EEXIST if the target name has been taken in
        // the meantime.
        int r = replace ? ::rename(temp.c_str(), target.c_str())
                        : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (r != 0) code = errno;
    }
    // On any failure the temporary file is removed, and the errno value, or 0, is returned.
    if (code != 0) ::unlink(temp.c_str());
    return code;
}

// Holds references to the caller's question and report, so both must outlive it;
// MoveFolderContents keeps it for one call only.
class Mover {
public:
    Mover(const TAskOverwrite& ask, TMoveReport& report) : ask_(ask), report_(report) {}

    // source and destination must end with "/", because names are appended directly.
    void moveContents(const std::string& source, const std::string& destination) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), ::closedir);
        if (!dir) {
            leave(source, errno);
            return;
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir.get())) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // All names are read and the directory closed before anything moves. Renaming entries out
        // of a directory during readdir may skip or repeat entries, and this also keeps
        // descriptors from piling up on deep trees.
        dir.reset();
        for (const std::string& name : names)
            moveEntry(source + name, destination + name, name);
    }

private:
    // Records "path: text" from an errno value, e.g. "/old/x: File exists".
    void leave(const std::string& path, int code) {
        report_.leftBehind.push_back(path + ": " + std::strerror(code));
    }
    void leave(const std::string& path, const char* reason) {
        report_.leftBehind.push_back(path + ": " + reason);
    }

    void moveEntry(const std::string& entry, const std::string& target, const std::string& name) {
        struct stat st {};
        // lstat, so a link is judged as a link; st decides the fallback below.
        if (::lstat(entry.c_str(), &st) != 0) return leave(entry, errno);
        // On one file system this moves a whole subtree in a single step.
        if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
        int code = errno;
        if (code == EEXIST) return overwrite(entry, target, name, st);
        if (code != EXDEV) return leave(entry, code);
        if (S_ISDIR(st.st_mode)) {
            struct stat tt {};
            // An existing real folder at the target, not a link to one, is merged into.
            if (::mkdir(target.c_str(), st.st_mode & 07777) != 0 &&
                !(errno == EEXIST && ::lstat(target.c_str(), &tt) == 0 && S_ISDIR(tt.st_mode)))
                return leave(entry, errno);
            moveContents(entry + "/", target + "/");
            // ENOTEMPTY is expected when children stayed behind; those children are already in the
            // report.
            if (::rmdir(entry.c_str()) != 0 && errno != ENOTEMPTY) leave(entry, errno);
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            // One byte more than lstat reported: readlink adds no NUL, and a full buffer means the
            // link grew, which is reported as ENAMETOOLONG.
            std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlink(entry.c_str(), link.data(), link.size());
            if (n < 0 || static_cast<size_t>(n) >= link.size())
                return leave(entry, n < 0 ? errno : ENAMETOOLONG);
            link.resize(static_cast<size_t>(n));
            if (::symlink(link.c_str(), target.c_str()) != 0) {
                // An existing target leads to overwrite, which refuses because a link is not a
                // regular file.
                if (errno == EEXIST) return overwrite(entry, target, name, st);
                return leave(entry, errno);
            }
            if (::unlink(entry.c_str()) != 0) leave(entry, errno);
            return;
        }
        // FIFOs, sockets and device nodes stay where they are.
        if (!S_ISREG(st.st_mode)) return leave(entry, "not a file or folder");
        code = copyInto(entry, target, false);
        if (code == EEXIST) return overwrite(entry, target, name, st);
        if (code != 0) return leave(entry, code);
        if (::unlink(entry.c_str()) != 0) leave(entry, errno);
    }

    // The target exists: only a file over a file, and only when the user agrees.
    void overwrite(const std::string& entry, const std::string& target, const std::string& name,
                   const struct stat& st) {
        // lstat on the target, so a link there is refused rather than followed.
        struct stat tt {};
        if (!S_ISREG(st.st_mode) || ::lstat(target.c_str(), &tt) != 0 || !S_ISREG(tt.st_mode))
            return leave(entry, EEXIST);
        // An empty callback counts as a no.
        if (!ask_ || !ask_(name)) return leave(entry, EEXIST);
        // copyInto gives the target the source's mode; the chmod below puts back the mode the
        // target had.
        int code = copyInto(entry, target, true);
        if (code != 0) return leave(entry, code);
        ::chmod(target.c_str(), tt.st_mode & 07777);  // the target keeps its own permissions
        if (::unlink(entry.c_str()) != 0) leave(entry, errno);
    }

    const TAskOverwrite& ask_;
    TMoveReport& report_;
};

}  // namespace

// The checks run in order. The new folder must be absolute and not / or $HOME. Only then does a
// missing old folder yield NothingToMove; after that come the root, home, same-folder and nesting
// refusals.
TMoveCheck CheckMoveFolders(const std::string& oldDir, const std::string& newDir, std::string& reason) {
    std::string home = canonical(sorrel::HomeDir());
    if (newDir.empty() || newDir[0] != '/') {
        reason = "新位置必须是一个完整的文件夹路径。";
        return TMoveCheck::Refused;
    }
    std::string to = canonical(newDir);
    if (to == "/" || to == home) {
        reason = "不能使用根目录或主目录作为收藏夹文件夹: " + newDir;
        return TMoveCheck::Refused;
    }
    if (oldDir.empty() || !IsFolder(oldDir)) return TMoveCheck::NothingToMove;
    std::string from = canonical(oldDir);
    if (from == "/" || from == home) {
        reason = "原位置是根目录或主目录，不能移动其中的文件: " + oldDir;
        return TMoveCheck::Refused;
    }
    if (from == to || sameFile(oldDir, newDir)) {
        reason = "新位置与原位置是同一个文件夹。";
        return TMoveCheck::Refused;
    }
    // The slash prevents false matches: from "/a/fav" and to "/a/fav2" pass, while "/a/fav/sub" is
    // refused.
    if (to.starts_with(WithSlash(from))) {
        reason = "新位置不能在原位置之内。";
        return TMoveCheck::Refused;
    }
    return TMoveCheck::Ok;
}

void MoveFolderContents(const std::string& source, const std::string& destination, const TAskOverwrite& ask,
                        TMoveReport& report) {
    // Adds the trailing slashes that moveContents relies on.
    Mover(ask, report).moveContents(WithSlash(source), WithSlash(destination));
}

}  // namespace caskel
