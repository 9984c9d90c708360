// TFileManager, part: the data file (its creation with the space it needs, reads and writes, closing
// and opening again), and moving a file without losing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/AtomicFile.h"
#include "service/storage/FileManager.h"

namespace sorrel {

bool TFileManager::CheckDiskSpace() {
    const int64_t available = AvailableDiskSpace(Param.TempFileName);
    if (available < 0) {
        dataFailed(errno, "Read free space");
        return false;
    }
    // The names are chosen: a file at the temporary path is the task's own, made again in place.
    const int64_t needed = SpaceStillNeeded(Param.TempFileName, Param.FileSize);
    if (needed == 0 || available > needed) return true;
    fail(kDiskFullText);
    return false;
}

bool TFileManager::CreateDataFile() {
    // A path cut to fit the index would name another file after a reload.
    if (!TaskIndexFieldsFit(Param)) return false;
    if (!CheckDiskSpace()) return false;
    bool created = true;
    {
        std::lock_guard guard(dataLock_);
        if (!data_) {
            int err = 0;
            data_ = TDataFileStream::Create(Param.TempFileName, Param.FileSize, err);
            if (!data_) {
                created = false;
                // Other causes are said by the caller (the file could not be made).
                if (dataFailed(err, "Create data file").DiskFull()) fail(kDiskFullText);
            } else {
                // Made anew: nothing in it is anyone else's.
                changedWhileAway_ = false;
                recheckDue_ = false;
            }
        }
    }
    // A stale index at this path is replaced whole by the save that follows the creation; deleting it
    // first would leave the task's list line naming nothing until then.
    return created;
}

int64_t TFileManager::ReadData(void* buffer, int64_t count, int64_t position) {
    if (count <= 0 || position < 0) return 0;
    std::lock_guard guard(dataLock_);
    if (!data_) return 0;
    const int64_t n = ReadFully(*data_, buffer, size_t(count), position);
    if (n >= 0) return n;
    dataFailed(errno, "Read data");
    return 0;
}

int64_t TFileManager::WriteData(const void* buffer, int64_t count, int64_t position) {
    if (count <= 0 || position < 0 || position >= Param.FileSize) return 0;
    count = std::min(count, Param.FileSize - position);  // the data file never grows past its size
    std::lock_guard guard(dataLock_);
    if (!data_) return 0;
    writtenHashes_.Overwritten(position, count);
    const int written = WriteFully(*data_, buffer, size_t(count), position);
    if (written == 0) return count;
    dataFailed(written, "Write data");
    return 0;
}

void TFileManager::CloseDataFile() {
    if (!data_) return;
    closing_ = true;
    // Checks flush through the task's cache, so they end before the task writes out and detaches it.
    waitAllChecks();
    if (task_ && usesWriteCache()) task_->FlushWriteCache();
    waitAllChecks();
    {
        std::lock_guard guard(dataLock_);
        if (data_) data_->Sync();
        // Whether anything else wrote the file is known only while it is open: kept for the check.
        if (data_ && data_->ChangedOutside()) changedOutside_ = true;
        if (data_ && !data_->OwnIdentity(closedIdentity_)) closedIdentity_ = {};
        data_.reset();
    }
    closing_ = false;
}

bool TFileManager::ReopenDataFile() {
    std::lock_guard guard(dataLock_);
    if (data_) return true;
    int err = 0;
    data_ = TDataFileStream::Open(Param.TempFileName, err);
    if (!data_) dataFailed(err, "Open data file");
    return data_ != nullptr;
}

namespace {

// Copies source to a new file temp and makes it durable; false (temp removed) on failure.
bool copyDurably(const std::string& source, const std::string& temp) {
    int err = 0;
    std::unique_ptr<TDataFileStream> in = TDataFileStream::OpenRead(source, err);
    if (!in) return false;
    bool copied = false;
    {
        std::unique_ptr<TDataFileStream> out = TDataFileStream::Create(temp, 0, err);
        if (!out) return false;
        std::vector<uint8_t> buffer(1 << 20);
        int64_t position = 0;
        copied = true;
        for (;;) {
            const int64_t n = ReadFully(*in, buffer.data(), buffer.size(), position);
            if (n < 0 || (n > 0 && WriteFully(*out, buffer.data(), size_t(n), position) != 0)) {
                copied = false;
                break;
            }
            if (n == 0) break;
            position += n;
        }
        copied = copied && out->Sync() == 0;
    }
    if (!copied) ::unlink(temp.c_str());
    return copied;
}

void syncFolderOf(const std::string& path) {
    SyncParentFolder(path);
}

// rename that fails with EEXIST instead of replacing; file systems without the flag get link + unlink.
int renameNoReplace(const std::string& source, const std::string& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(source.c_str(), destination.c_str()) != 0) return errno;
    ::unlink(source.c_str());
    return 0;
}

}  // namespace

bool MoveFileSilently(const std::string& source, const std::string& destination) {
    if (::rename(source.c_str(), destination.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    const std::string temp = destination + ".part";
    if (!copyDurably(source, temp)) return false;
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    syncFolderOf(destination);
    return ::unlink(source.c_str()) == 0;
}

int MoveFileNoReplace(const std::string& source, const std::string& destination) {
    int err = renameNoReplace(source, destination);
    if (err != EXDEV) return err;
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) return EEXIST;
    const std::string temp = destination + ".part";
    if (!copyDurably(source, temp)) return EIO;
    err = renameNoReplace(temp, destination);
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    syncFolderOf(destination);
    ::unlink(source.c_str());
    return 0;
}

}  // namespace sorrel
