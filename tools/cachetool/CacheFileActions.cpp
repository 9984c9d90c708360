/*
 * Implements three file helpers the dialog uses. The first refuses to hand a file to the desktop's
 * opener when it is not a regular file or could be run. The second copies bytes into a temporary
 * sibling and renames it over the target. The third makes names distinct for saving many files
 * into one folder. The functions share no state, and each is a plain call.
 */
#include "CacheFileActions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <QString>
#include <cerrno>
#include <set>

namespace wendle {
namespace {

// Content types whose default application would run them.
const char* const kRunnable[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/vnd.microsoft.portable-executable",
    "application/x-java-archive",
    "text/x-python",
    "text/x-python3",
    "application/x-perl",
    "application/x-ruby",
    "application/x-msi",
    "application/x-pie-executable",
    "application/x-elf",
    "application/x-ms-shortcut",
    "application/x-appimage",
};

}  // namespace

bool MayOpen(const std::string& path, std::string& reason) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused here as not a regular file, even
    // when it points at one.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "不是普通文件";
        return false;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ||
        QString::fromStdString(path).endsWith(".desktop", Qt::CaseInsensitive)) {
        reason = "可执行文件";
        return false;
    }
    // By name and by content: the desktop's opener may go by either.
    QMimeDatabase types;
    // MatchDefault weighs name and content, while MatchContent looks only at the bytes, so a
    // runnable file with a harmless-looking name can still be caught by the second pass.
    for (QMimeDatabase::MatchMode mode : {QMimeDatabase::MatchDefault, QMimeDatabase::MatchContent}) {
        QMimeType type = types.mimeTypeForFile(QString::fromStdString(path), mode);
        for (const char* runnable : kRunnable) {
            if (type.inherits(runnable)) {
                reason = "可执行文件 (" + type.name().toStdString() + ")";
                return false;
            }
        }
    }
    return true;
}

// The source is opened once with O_NOFOLLOW and checked through fstat on that same descriptor, so
// the bytes copied come from the file that was checked.
int CopyFileReplacing(const std::string& from, const std::string& target) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int code = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(in);
        return code;
    }
    // The temporary file sits beside the target, so the final rename stays on one file system.
    // O_EXCL makes an existing file of that name an error rather than something overwritten.
    std::string temp = target + ".wendle-" + std::to_string(::getpid());
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int code = errno;
        ::close(in);
        return code;
    }
    int code = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) code = errno;
            break;
        }
        // write may take fewer bytes than asked, so the loop resumes at buffer + done. A write of
        // 0 bytes is turned into EIO, which ends the loop instead of letting it spin.
        for (ssize_t done = 0; done < n && code == 0;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                code = w < 0 ? errno : EIO;
            else
                done += w;
        }
        if (code != 0) break;
    }
    if (code == 0 && ::fsync(out) != 0) code = errno;
    ::close(in);
    if (::close(out) != 0 && code == 0) code = errno;
    if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
    // On any error the temporary file is removed, and an existing target is untouched because the
    // rename was never reached or did not happen.
    if (code != 0) ::unlink(temp.c_str());
    return code;
}

// Example: {"a (2).jpg", "a.jpg", "a.jpg"} gives "a (2).jpg", "a.jpg", "a (3).jpg". The counter
// skips any candidate already used, including names taken as given.
std::vector<std::string> DistinctNames(const std::vector<std::string>& names) {
    std::set<std::string> used;
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        std::string candidate = name;
        size_t dot = name.rfind('.');
        // A leading dot is not an extension, so ".cache" becomes ".cache (2)". Only the last dot
        // counts, so "x.tar.gz" becomes "x.tar (2).gz".
        if (dot == 0) dot = std::string::npos;
        for (int n = 2; used.count(candidate) != 0; ++n)
            candidate = dot == std::string::npos
                            ? name + " (" + std::to_string(n) + ")"
                            : name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
        used.insert(candidate);
        out.push_back(candidate);
    }
    return out;
}

}  // namespace wendle
