/*
 * Writes files so that a crash leaves each one wholly old or wholly new. The content goes to a
 * mkostemp temporary file beside the target, which is fsynced and renamed over the target, and
 * then the containing folder is fsynced. TReplaceBatch splits these steps: Add writes unsynced
 * temporaries, and Commit syncs each one, renames them in order and syncs each distinct folder
 * once. ReplaceFileKeepingOld first links or copies the old content to a second name and makes
 * that durable before the rename. Every step reports 0 or an errno, and a temporary that fails is
 * unlinked.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/WaitRules.h"

namespace sorrel {
namespace {

// Loops until every byte is written at its offset and retries on EINTR. A write of zero bytes is
// reported as ENOSPC, so the loop cannot spin.
int writeAllAt(int fd, std::string_view bytes, uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        bytes.remove_prefix(size_t(n));
        offset += uint64_t(n);
    }
    return 0;
}

// Writes the temporary file completely, not yet synced; 0 or an errno.
int writeTemporary(TUniqueFd& fd, const std::string& path, std::span<const TFilePiece> pieces,
                   uint64_t length, mode_t newFileMode) {
    struct stat existing {};
    // An existing target's bits carry over, including setuid, setgid and sticky; otherwise
    // newFileMode is used. mkostemp creates the file as 0600, which is why the fchmod below is
    // needed.
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode;
    if (length > uint64_t(INT64_MAX)) return EFBIG;
    // Setting the length first leaves every byte that no piece covers as zero without writing it.
    if (::ftruncate(fd.Get(), off_t(length)) != 0) return errno;
    for (const TFilePiece& piece : pieces) {
        // Pieces are clipped to length. With length 10, a 5-byte piece at offset 8 writes 2 bytes,
        // and a piece at offset 10 writes none. Overlapping pieces are written in order, so the
        // later one wins.
        if (piece.Offset >= length) continue;
        const std::string_view bytes =
            piece.Bytes.substr(0, size_t(std::min<uint64_t>(piece.Bytes.size(), length - piece.Offset)));
        if (int err = writeAllAt(fd.Get(), bytes, piece.Offset)) return err;
    }
    if (::fchmod(fd.Get(), mode) != 0) return errno;
    return 0;
}

// Writes the temporary file completely and durably; 0 or an errno.
int writeTemporaryDurably(TUniqueFd& fd, const std::string& path, std::span<const TFilePiece> pieces,
                          uint64_t length, mode_t newFileMode) {
    if (int err = writeTemporary(fd, path, pieces, length, newFileMode)) return err;
    if (::fsync(fd.Get()) != 0) return errno;
    // The result of the close is returned, so an error there also fails the replace.
    return fd.Close();
}

int syncFolder(const std::string& folder) {
    TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

int syncFile(const std::string& path) {
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

int readAll(const std::string& path, std::string& bytes) {
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        bytes.append(chunk, size_t(n));
    }
}

// keptAs becomes a second name of path's content (a copy where the file system has no hard links).
int keepAs(const std::string& path, const std::string& keptAs) {
    // An old keptAs is removed first because link refuses a name that already exists.
    if (::unlink(keptAs.c_str()) != 0 && errno != ENOENT) return errno;
    if (::link(path.c_str(), keptAs.c_str()) == 0) return 0;
    // ENOENT goes back unchanged, and ReplaceFileKeepingOld takes it as nothing to keep. Any other
    // link failure falls back to copying the bytes.
    if (errno == ENOENT) return ENOENT;
    std::string bytes;
    if (int err = readAll(path, bytes)) return err;
    return ReplaceFileAtomically(keptAs, bytes);
}

}  // namespace

int ReplaceFileKeepingOld(const std::string& newFile, const std::string& path, const std::string& keptAs,
                          const std::function<void()>& beforeRename) {
    // newFile is made durable first, and keptAs's folder is synced before the rename, so the old
    // content is on disk under keptAs before path can lose it.
    if (int err = syncFile(newFile)) return err;
    if (int err = keepAs(path, keptAs); err != 0 && err != ENOENT) return err;
    if (int err = SyncParentFolder(keptAs)) return err;
    if (beforeRename) beforeRename();
    if (::rename(newFile.c_str(), path.c_str()) != 0) return errno;
    return SyncParentFolder(path);
}

int SyncParentFolder(const std::string& path) {
    return syncFolder(ContainingFolder(path));
}

int ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode,
                          const std::function<void()>& beforeRename) {
    const TFilePiece whole{0, bytes};
    return ReplaceFileAtomically(path, std::span(&whole, 1), bytes.size(), newFileMode, beforeRename);
}

int ReplaceFileAtomically(const std::string& path, std::span<const TFilePiece> pieces, uint64_t length,
                          mode_t newFileMode, const std::function<void()>& beforeRename) {
    AssertMayWait("A file replaced and synced");
    // A unique name per writer, so two writers never share a temporary file.
    std::string temp = path + ".tmp.XXXXXX";
    // mkostemp fills in the X's of temp in place, which is why the buffer must be writable.
    TUniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return errno;
    int err = writeTemporaryDurably(fd, path, pieces, length, newFileMode);
    if (err == 0 && beforeRename) beforeRename();
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        // Any descriptor still held is dropped before the temporary is unlinked, so a failed
        // replace leaves the target untouched.
        fd.Reset();
        ::unlink(temp.c_str());
        return err;
    }
    // Once the rename has succeeded, the target already holds the new content even if this folder
    // sync fails.
    return SyncParentFolder(path);
}

TReplaceBatch::~TReplaceBatch() {
    // Only entries that were never renamed remain here. After a full Commit the list is empty.
    for (const TPending& p : pending_)
        ::unlink(p.Temp.c_str());
}

int TReplaceBatch::Add(const std::string& path, std::span<const TFilePiece> pieces, uint64_t length,
                       mode_t newFileMode, std::function<void()> beforeRename, TPlace place) {
    std::string temp = path + ".tmp.XXXXXX";
    TUniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return errno;
    // No fsync here: Commit syncs every temporary before the first rename.
    int err = writeTemporary(fd, path, pieces, length, newFileMode);
    if (err == 0) err = fd.Close();
    if (err != 0) {
        fd.Reset();
        ::unlink(temp.c_str());
        return err;
    }
    pending_.push_back({path, std::move(temp), std::move(beforeRename), std::move(place)});
    return 0;
}

int TReplaceBatch::Commit() {
    AssertMayWait("Files replaced and synced together");
    if (pending_.empty()) return 0;
    // Each new file is synced on its own: one sync of the whole file system would be a single call,
    // but it waits for whatever any program left to write there, which a busy disk makes seconds.
    for (const TPending& p : pending_)
        if (int err = syncFile(p.Temp)) return err;
    std::vector<std::string> folders;
    size_t renamed = 0;
    int err = 0;
    for (; renamed < pending_.size(); ++renamed) {
        const TPending& p = pending_[renamed];
        if (p.BeforeRename) p.BeforeRename();
        err = p.Place ? p.Place(p.Temp, p.Path) : (::rename(p.Temp.c_str(), p.Path.c_str()) == 0 ? 0 : errno);
        // The first failure stops the renames. That entry and every later one stay pending, so the
        // destructor removes their temporaries, or another Commit tries them again.
        if (err != 0) break;
        std::string folder = ContainingFolder(p.Path);
        // Each folder is listed once, so ten files in one folder cost one folder sync.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    }
    // Those renamed have no temporary file left to remove.
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(renamed));
    // On failure the folder syncs are skipped, so the files already renamed are not known to be
    // durable.
    if (err != 0) return err;
    for (const std::string& folder : folders)
        if (int e = syncFolder(folder)) return e;
    return 0;
}

}  // namespace sorrel
