/*
 * Positional file I/O for task data files. WriteFully, WriteFullyV and ReadFully work over any
 * TDataStream and keep going after short or interrupted transfers. TDataFileStream opens regular
 * files only. After each of its own writes or resizes it records the file's identity (device,
 * inode, size, modification time) under identityLock_, so a later mismatch marks an outside
 * change. A count of own changes, compared with the count the last sync covered, lets Sync skip
 * fdatasync when nothing new was written. The remaining helpers cover disk space, whole-file reads
 * and removal.
 */
#include "service/storage/DataStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/AtomicFile.h"
#include "platform/CrashPoint.h"
#include "platform/Files.h"
#include "platform/WaitRules.h"

namespace sorrel {
int WriteFully(TDataStream& stream, const void* buffer, size_t count, int64_t position) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        // Cleared so that a failure that sets no errno maps to EIO or ENOSPC rather than to a
        // stale value.
        errno = 0;
        const int64_t n = stream.PWrite(p, count, position);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        // A write of zero bytes makes no progress, and looping on it would spin forever, so it
        // ends here.
        if (n == 0) return errno ? errno : ENOSPC;
        p += n;
        count -= size_t(n);
        position += n;
    }
    return 0;
}

int64_t TDataStream::PWriteV(const iovec* pieces, int count, int64_t position) {
    int64_t done = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t n = PWrite(pieces[i].iov_base, pieces[i].iov_len, position + done);
        // Bytes already written are reported as a short count, as pwritev would; -1 comes only
        // when nothing was written.
        if (n < 0) return done > 0 ? done : -1;
        done += n;
        // A short piece ends the call, so the caller sees a short count and retries from there.
        if (size_t(n) < pieces[i].iov_len) break;
    }
    return done;
}

int WriteFullyV(TDataStream& stream, iovec* pieces, int count, int64_t position) {
    while (count > 0) {
        // Empty pieces are skipped first: if only empty pieces remained, PWriteV would return 0,
        // which reads as ENOSPC.
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        errno = 0;
        // At most IOV_MAX pieces a call; the loop takes the rest.
        int64_t n = stream.PWriteV(pieces, std::min(count, 1024), position);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (n == 0) return errno ? errno : ENOSPC;
        position += n;
        // Drops the pieces written in full, then advances into the partly written one. For
        // example, pieces of 100 and 200 bytes with n = 250 skip the first and leave 50 bytes of
        // the second.
        while (count > 0 && n >= int64_t(pieces->iov_len)) {
            n -= int64_t(pieces->iov_len);
            ++pieces;
            --count;
        }
        if (n > 0) {
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + n;
            pieces->iov_len -= size_t(n);
        }
    }
    return 0;
}

int64_t ReadFully(TDataStream& stream, void* buffer, size_t count, int64_t position) {
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (count > 0) {
        const int64_t n = stream.PRead(p, count, position);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the short count tells the caller.
        if (n == 0) break;
        p += n;
        count -= size_t(n);
        position += n;
        done += n;
    }
    return done;
}

namespace {

// Opens without following a link and without waiting (a FIFO or device would block the caller), and
// only a regular file: -1 with errno set otherwise.
int openRegular(const std::string& path, int flags, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    // Checks the opened descriptor, not the path, so the test is of the very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::unique_ptr<TDataFileStream> TDataFileStream::Create(const std::string& path, int64_t size, int& err) {
    const int fd = openRegular(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    std::unique_ptr<TDataFileStream> stream(new TDataFileStream(fd));
    if (size > 0) {
        // posix_fallocate returns its error rather than setting errno.
        err = ::posix_fallocate(fd, 0, size);
        // File systems without allocation support still get the right length.
        if (err == EOPNOTSUPP || err == EINVAL) err = stream->SetSize(size);
        if (err != 0) {
            stream.reset();
            ::unlink(path.c_str());
            return nullptr;
        }
        // The constructor recorded the identity at size 0; it is taken again so that the
        // allocation is not later seen as an outside change.
        stream->own_ = stream->identity();
    }
    err = 0;
    return stream;
}

std::unique_ptr<TDataFileStream> TDataFileStream::Open(const std::string& path, int& err) {
    const int fd = openRegular(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    err = 0;
    return std::unique_ptr<TDataFileStream>(new TDataFileStream(fd));
}

std::unique_ptr<TDataFileStream> TDataFileStream::OpenRead(const std::string& path, int& err) {
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    err = 0;
    return std::unique_ptr<TDataFileStream>(new TDataFileStream(fd));
}

TDataFileStream::TDataFileStream(int fd) : fd_(fd), own_(identity()) {}

TDataFileStream::~TDataFileStream() = default;

TDataFileIdentity TDataFileStream::identity() {
    struct stat st {};
    // An fstat failure gives an empty identity.
    if (::fstat(fd_.Get(), &st) != 0) return {};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void TDataFileStream::noteOutsideChange() {
    // changed_ is never cleared, so once the file is seen as changed it stays so for this stream.
    if (!(identity() == own_)) changed_ = true;
}

bool TDataFileStream::ChangedOutside() {
    std::lock_guard guard(identityLock_);
    noteOutsideChange();
    return changed_;
}

bool TDataFileStream::OwnIdentity(TDataFileIdentity& out) {
    std::lock_guard guard(identityLock_);
    noteOutsideChange();
    if (changed_ || !own_.Known()) return false;
    out = own_;
    return true;
}

int64_t TDataFileStream::PRead(void* buffer, size_t count, int64_t position) {
    return ::pread(fd_.Get(), buffer, count, position);
}

int64_t TDataFileStream::PWrite(const void* buffer, size_t count, int64_t position) {
    std::lock_guard guard(identityLock_);
    // Checked before writing, since the write's new identity would otherwise hide a change made by
    // someone else.
    noteOutsideChange();
    const int64_t n = ::pwrite(fd_.Get(), buffer, count, position);
    // Saved because the fstat inside identity() may overwrite errno before the caller reads it.
    const int err = errno;
    changes_.fetch_add(1);  // counted once done: a sync that saw it began after the bytes were written
    own_ = identity();
    errno = err;
    return n;
}

int64_t TDataFileStream::PWriteV(const iovec* pieces, int count, int64_t position) {
    // As PWrite: the file's identity after our own write is what a later change is told from.
    std::lock_guard guard(identityLock_);
    noteOutsideChange();
    const int64_t n = ::pwritev(fd_.Get(), pieces, count, position);
    const int err = errno;
    changes_.fetch_add(1);
    own_ = identity();
    errno = err;
    return n;
}

int64_t TDataFileStream::Size() {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return -1;
    return st.st_size;
}

int TDataFileStream::Sync() {
    // Taken before the sync: a change made while it runs is left for the next one.
    const uint64_t changes = changes_.load();
    // For example, after two writes changes_ is 3. A sync stores 3, and the next sync with no
    // write in between returns at once.
    if (synced_.load() == changes) return 0;
    AssertMayWait("A data file sync");
    SlowSyncPoint();
    // synced_ is left unchanged on failure, so the next call tries again.
    if (::fdatasync(fd_.Get()) != 0) return errno;
    synced_.store(changes);
    return 0;
}

int TDataFileStream::SetSize(int64_t size) {
    std::lock_guard guard(identityLock_);
    noteOutsideChange();
    // The errno is taken before identity() runs its fstat.
    const int err = ::ftruncate(fd_.Get(), size) == 0 ? 0 : errno;
    changes_.fetch_add(1);
    own_ = identity();
    return err;
}

int64_t AvailableDiskSpace(const std::string& path) {
    struct statvfs vfs {};
    // When path does not exist yet, its folder's file system is asked instead.
    if (::statvfs(path.c_str(), &vfs) != 0 && ::statvfs(ContainingFolder(path).c_str(), &vfs) != 0) return -1;
    // For example, 1000 free blocks of 4096 bytes give 4096000.
    return int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
}

int64_t SpaceStillNeeded(const std::string& path, int64_t size) {
    struct stat st {};
    if (size <= 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::max<int64_t>(size, 0);
    // st_blocks counts 512-byte units. A 10 MiB file holding 4 MiB on disk still needs 6 MiB.
    return size - std::min<int64_t>(size, int64_t(st.st_blocks) * 512);
}

int ReplaceFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                          const std::function<void()>& beforeRename) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return ReplaceFileAtomically(path, view, 0644, beforeRename);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    int err = 0;
    auto stream = TDataFileStream::OpenRead(path, err);
    if (!stream) return false;
    const int64_t size = stream->Size();
    if (size < 0) return false;
    // Sized from fstat. A file that shrinks meanwhile reads short, so n differs from size and the
    // read fails.
    bytes.resize(size_t(size));
    const int64_t n = ReadFully(*stream, bytes.data(), bytes.size(), 0);
    if (n != size) return false;
    // One more byte would mean the file grew while being read: not a consistent copy.
    uint8_t extra = 0;
    return stream->PRead(&extra, 1, size) == 0;
}

bool RemovePath(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    // unlink on a folder fails with EISDIR or EPERM. rmdir then removes it only when it is empty.
    if (errno == EISDIR || errno == EPERM) return ::rmdir(path.c_str()) == 0;
    return false;
}

}  // namespace sorrel
