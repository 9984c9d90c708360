/*
 * Keeps the share list as an in-memory table and moves it to and from a file of 306-byte records
 * that follow a 4-byte header. records_ holds the records in file order, oldest first, and
 * pathCounts_ counts how many records hold each path; append and dropAt are the only places that
 * change either, so the two stay in step. LoadFromFile rebuilds both from the file. AddFileInfo
 * and DeleteFileInfo change the table and raise changeCount_. SaveToFile, also run by the
 * destructor, writes a snapshot and subtracts only the changes that snapshot covered.
 */
#include "common/DBFileManagerClass.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Utf8Text.h"
#include "platform/AtomicFile.h"
#include "platform/DebugLog.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace sorrel {
namespace {

// Byte offsets inside a record: size 0-7, hash 8-27, owner count 28-31, time stamp 32-39, file
// type 40, path length 41, path 42-296 (255 bytes), last write time 297-304 and status 305, which
// adds up to the 306 bytes.
constexpr int kOffHash = 8, kOffOwnerCount = 28, kOffTimeStamp = 32, kOffFileType = 40, kOffPath = 41,
              kOffLastWriteTime = 297, kOffStatus = 305;

void createFolderOf(const std::string& path) {
    std::error_code ec;
    const auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
}

// An advisory lock on the file beside the list, so the service and the client never interleave a load
// with a save; released when the descriptor closes.
TUniqueFd lockListFile(const std::string& lockPath, int operation) {
    TUniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // When the lock cannot be taken, the descriptor is closed and an empty one is returned; the
    // load and save below go ahead either way.
    if (fd && ::flock(fd.Get(), operation) != 0) fd.Reset();
    return fd;
}

// True for "a/b.txt"; false for "a.d/b", where the dot comes before the last slash, and for "b.",
// which has nothing after the dot.
bool hasExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size();
}

}  // namespace

const uint8_t kShareListHeader[4] = {0x43, 0x46, 0x00, 0x03};

bool EncodeShareFileInfo(const TShareFileInfo& info, uint8_t* out) {
    if (info.Path.size() > size_t(kShareFilePathBytes)) return false;
    // out must hold kShareFileInfoSize bytes. Zeroing it first clears the unused path bytes, so
    // equal records encode to equal bytes.
    std::memset(out, 0, kShareFileInfoSize);
    PutLE(out, static_cast<uint64_t>(info.FileSize), 8);
    std::memcpy(out + kOffHash, info.Hash.data(), 20);
    PutLE(out + kOffOwnerCount, static_cast<uint32_t>(info.OwnerCount), 4);
    PutDoubleLE(out + kOffTimeStamp, info.TimeStamp);
    out[kOffFileType] = info.FileType;
    // A single length byte, whose largest value, 255, is why kShareFilePathBytes is 255.
    out[kOffPath] = static_cast<uint8_t>(info.Path.size());
    std::memcpy(out + kOffPath + 1, info.Path.data(), info.Path.size());
    PutDoubleLE(out + kOffLastWriteTime, info.LastWriteTime);
    out[kOffStatus] = info.ShareFileStatus;
    return true;
}

TShareFileInfo DecodeShareFileInfo(const uint8_t* in) {
    TShareFileInfo info;
    info.FileSize = static_cast<int64_t>(GetLE(in, 8));
    std::memcpy(info.Hash.data(), in + kOffHash, 20);
    info.OwnerCount = static_cast<int32_t>(GetLE(in + kOffOwnerCount, 4));
    info.TimeStamp = GetDoubleLE(in + kOffTimeStamp);
    info.FileType = in[kOffFileType];
    info.Path.assign(reinterpret_cast<const char*>(in + kOffPath + 1), in[kOffPath]);
    info.LastWriteTime = GetDoubleLE(in + kOffLastWriteTime);
    info.ShareFileStatus = in[kOffStatus];
    return info;
}

TDBFileServer::TDBFileServer(std::string filePath, int capacity)
    : filePath_(std::move(filePath)), capacity_(std::max(1, capacity)) {
    LoadFromFile();
}

TDBFileServer::~TDBFileServer() {
    SaveToFile(false);
}

bool TDBFileServer::AddFileInfo(const TShareFileInfo& info, bool replace) {
    if (info.Path.empty() || info.Path.size() > size_t(kShareFilePathBytes)) return false;
    std::lock_guard guard(lock_);
    const int at = FindByPath(info.Path, nullptr, true);
    if (at >= 0) {
        if (!replace) return false;
        *records_[size_t(at)] = info;  // the same path: the index stays as it is
        ++changeCount_;
        return true;
    }
    // At capacity the oldest record, index 0, goes first, counted as a change of its own. With
    // capacity 2 and records A, B, adding C leaves B, C and raises the count by 2.
    if (static_cast<int>(records_.size()) >= capacity_) {
        dropAt(0);
        ++changeCount_;
    }
    append(std::make_unique<TShareFileInfo>(info));
    ++changeCount_;
    return true;
}

bool TDBFileServer::DeleteFileInfo(const std::string& path, bool lock) {
    std::unique_lock guard(lock_, std::defer_lock);
    if (lock) guard.lock();
    const int at = FindByPath(path, nullptr, true);
    if (at >= 0) {
        dropAt(at);
        ++changeCount_;
    }
    // A path that is not present changes nothing, yet the call still returns true.
    return true;
}

bool TDBFileServer::DeleteAt(int index, bool lock) {
    std::unique_lock guard(lock_, std::defer_lock);
    if (lock) guard.lock();
    if (index < 0 || index >= static_cast<int>(records_.size())) return false;
    // Unlike DeleteFileInfo, this leaves changeCount_ as it is, so this removal alone does not
    // make a later save write.
    dropAt(index);
    return true;
}

void TDBFileServer::Clear() {
    std::lock_guard guard(lock_);
    // Not counted as a change, and loadFailed_ is kept, so a table cleared after a failed load is
    // still never saved.
    records_.clear();
    pathCounts_.clear();
}

int TDBFileServer::FindByPath(const std::string& path, TShareFileInfo* out, bool alreadyLocked) {
    std::unique_lock guard(lock_, std::defer_lock);
    if (!alreadyLocked) guard.lock();
    if (pathCounts_.find(path) == pathCounts_.end()) return -1;  // the common case of an add: no walk
    // Walked from the end, so where a loaded file repeats a path, the newest record is the one
    // found.
    for (int i = static_cast<int>(records_.size()) - 1; i >= 0; --i) {
        if (records_[size_t(i)]->Path != path) continue;
        if (out) *out = *records_[size_t(i)];
        return i;
    }
    return -1;
}

int TDBFileServer::FindByHash(const TSHA1Digest& hash, TShareFileInfo* out, bool alreadyLocked) {
    std::unique_lock guard(lock_, std::defer_lock);
    if (!alreadyLocked) guard.lock();
    for (int i = static_cast<int>(records_.size()) - 1; i >= 0; --i) {
        if (std::memcmp(records_[size_t(i)]->Hash.data(), hash.data(), hash.size()) != 0) continue;
        if (out) *out = *records_[size_t(i)];
        return i;
    }
    return -1;
}

int TDBFileServer::Count() {
    std::lock_guard guard(lock_);
    return static_cast<int>(records_.size());
}

TShareFileInfo* TDBFileServer::GetItem(int index) {
    std::lock_guard guard(lock_);
    if (index < 0 || index >= static_cast<int>(records_.size())) return nullptr;
    // The pointer refers to the record's own heap object, not a copy, and it is valid only until
    // that record is dropped.
    return records_[size_t(index)].get();
}

// lock_ is recursive, so a caller holding Lock(true) can still call the other methods, which lock
// it again.
void TDBFileServer::Lock(bool enter) {
    if (enter) {
        lock_.lock();
    } else {
        lock_.unlock();
    }
}

void TDBFileServer::append(std::unique_ptr<TShareFileInfo> info) {
    // dropAt erases a path's entry when its count reaches zero, so a missing entry always means
    // the path is not in the table.
    ++pathCounts_[info->Path];
    records_.push_back(std::move(info));
}

void TDBFileServer::dropAt(int index) {
    const auto at = records_.begin() + index;
    const auto counted = pathCounts_.find((*at)->Path);
    if (counted != pathCounts_.end() && --counted->second == 0) pathCounts_.erase(counted);
    records_.erase(at);
}

bool TDBFileServer::LoadFromFile() {
    createFolderOf(filePath_);
    std::lock_guard guard(lock_);
    records_.clear();
    pathCounts_.clear();
    loadFailed_ = false;
    const TUniqueFd fileLock = lockListFile(lockFilePath(), LOCK_SH);
    TUniqueFd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing file is an empty share list: loadFailed_ stays false, so the first save
        // creates the file.
        if (errno == ENOENT) return true;  // nothing shared yet
        loadFailed_ = true;
        OutputDebugString("[Sorrel] Share list not readable: " + filePath_);
        return false;
    }
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            loadFailed_ = true;
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (bytes.size() < 4 || !std::equal(kShareListHeader, kShareListHeader + 4, bytes.begin())) {
        // Another format (the previous version's list, or damage): kept as it is for whoever converts it.
        loadFailed_ = true;
        OutputDebugString("[Sorrel] Not a share list: " + filePath_);
        return false;
    }
    // Bytes after the last whole record are ignored: 4 + 612 + 100 bytes give 712 / 306 = 2
    // records.
    const size_t n = (bytes.size() - 4) / kShareFileInfoSize;
    pathCounts_.reserve(std::min(n, static_cast<size_t>(capacity_)));
    for (size_t i = 0; i < n; ++i) {
        TShareFileInfo info = DecodeShareFileInfo(bytes.data() + 4 + i * kShareFileInfoSize);
        info.Path = TrimBlanks(info.Path);
        // A damaged record costs that record only.
        if (info.FileSize <= 0 || info.Path.empty() || !IsUtf8Text(info.Path) || !hasExtension(info.Path))
            continue;
        // When the file holds more records than capacity_, the earliest are dropped, so the last
        // capacity_ records of the file are the ones kept.
        if (static_cast<int>(records_.size()) >= capacity_) dropAt(0);
        append(std::make_unique<TShareFileInfo>(std::move(info)));
    }
    return true;
}

bool TDBFileServer::SaveToFile(bool force) {
    std::unique_lock guard(lock_);
    if (changeCount_ == 0 && !force) return false;
    if (loadFailed_) return false;  // never over a file that was there and could not be read
    std::string image(kShareListHeader, kShareListHeader + 4);
    image.reserve(4 + records_.size() * kShareFileInfoSize);
    uint8_t record[kShareFileInfoSize];
    for (const auto& info : records_) {
        // Records with a size of 0 or less, or whose path no longer fits the record, are left out
        // of the image.
        if (info->FileSize <= 0 || !EncodeShareFileInfo(*info, record)) continue;
        image.append(reinterpret_cast<const char*>(record), kShareFileInfoSize);
    }
    // The number of changes this image covers, read while the table's lock still blocks every
    // change.
    const int counted = changeCount_.load();
    // The image is taken: the table is free again while the disk works. Saves of this process write in
    // the order they took their images, so an older one never lands last.
    std::lock_guard saving(saveLock_);
    guard.unlock();
    createFolderOf(filePath_);
    const TUniqueFd fileLock = lockListFile(lockFilePath(), LOCK_EX);
    if (ReplaceFileAtomically(filePath_, image, 0600) != 0) return false;
    // With 3 changes in the image and 2 more made during the write, the count drops from 5 to 2.
    changeCount_ -= counted;  // changes made meanwhile stay counted for the next save
    return true;
}

}  // namespace sorrel
