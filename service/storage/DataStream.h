// TDataStream: positional reads and writes of a task's data file, and the file operations that must
// not lose data (space reserved up front, atomic replacement, moves across file systems).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/TaskIndexFile.h"
#include "platform/UniqueFd.h"

struct iovec;

namespace sorrel {

// Every open refuses what is not a regular file (a FIFO, a device, a folder) and never follows a link
// in the last component, so a hostile path can neither hang the caller nor redirect a write.
// A data file read and written by offset; there is no cursor, so no caller can move another's.
// Both calls behave like pread/pwrite: a count (possibly short) or -1 with errno set.
class TDataStream {
public:
    virtual ~TDataStream() = default;
    virtual int64_t PRead(void* buffer, size_t count, int64_t position) = 0;
    virtual int64_t PWrite(const void* buffer, size_t count, int64_t position) = 0;
    // The pieces one after the other from position, like pwritev; this default writes them one by one.
    virtual int64_t PWriteV(const iovec* pieces, int count, int64_t position);
    virtual int64_t Size() = 0;
    // Makes written data durable; 0 or an errno.
    virtual int Sync() = 0;
    // True when something else changed the file since this stream last wrote it (or opened it): its
    // size, modification time or identity is not what this stream left.
    virtual bool ChangedOutside() { return false; }
    // The file's identity now, when it is still as this stream's own last change left it; false when
    // something else changed it or it cannot be told.
    virtual bool OwnIdentity(TDataFileIdentity& /*identity*/) { return false; }
};

// Writes all count bytes, going on after short writes; 0 or the errno of the failure (ENOSPC when the
// stream wrote nothing without saying why).
int WriteFully(TDataStream& stream, const void* buffer, size_t count, int64_t position);
// The same for pieces written as one run (pwritev); the pieces are changed as the writes go on.
int WriteFullyV(TDataStream& stream, iovec* pieces, int count, int64_t position);
// Reads until count bytes or the end of the stream; the bytes read, or -1 on an error.
int64_t ReadFully(TDataStream& stream, void* buffer, size_t count, int64_t position);

class TDataFileStream final : public TDataStream {
public:
    // Creates the file anew with size bytes really allocated (a full disk shows here, not halfway
    // through the download). nullptr with err set on failure; a half-made file is removed.
    static std::unique_ptr<TDataFileStream> Create(const std::string& path, int64_t size, int& err);
    // Opens an existing file for reading and writing, creating it empty when missing.
    static std::unique_ptr<TDataFileStream> Open(const std::string& path, int& err);
    // Opens for reading only, with the kernel told the reads are sequential.
    static std::unique_ptr<TDataFileStream> OpenRead(const std::string& path, int& err);

    ~TDataFileStream() override;
    TDataFileStream(const TDataFileStream&) = delete;
    TDataFileStream& operator=(const TDataFileStream&) = delete;

    int64_t PRead(void* buffer, size_t count, int64_t position) override;
    int64_t PWrite(const void* buffer, size_t count, int64_t position) override;
    int64_t PWriteV(const iovec* pieces, int count, int64_t position) override;
    int64_t Size() override;
    int Sync() override;
    bool ChangedOutside() override;
    bool OwnIdentity(TDataFileIdentity& identity) override;
    // Sets the length; bytes added read as zero and take no space until written.
    int SetSize(int64_t size);

private:
    explicit TDataFileStream(int fd);
    TDataFileIdentity identity();
    // Under identityLock_: notes a change by someone else since the last own one.
    void noteOutsideChange();

    TUniqueFd fd_;
    std::mutex identityLock_;  // leaf; held around each write, so two writes never look foreign
    TDataFileIdentity own_;    // what the file looked like after this stream's own last change
    bool changed_ = false;
    // Own changes made, and how many of them the last sync covered: a sync with nothing new to write
    // (the finish's close right after the index save synced the file) is skipped. The first sync of a
    // stream always runs: the file may hold what an earlier stream wrote.
    std::atomic<uint64_t> changes_{1};
    std::atomic<uint64_t> synced_{0};
};

// Bytes available to an unprivileged caller on the file system of path (a file or folder that
// exists, or a file in a folder that exists); -1 when the query fails.
int64_t AvailableDiskSpace(const std::string& path);
// What making a data file of size at path still has to allocate: the size less what a regular file
// already there holds on disk (a task's own data file, made again, gives its blocks back first).
int64_t SpaceStillNeeded(const std::string& path, int64_t size);

// Replaces path with bytes so that a crash at any moment leaves either the old or the new content:
// a temporary file in the same folder, fsync, rename, fsync of the folder. 0 or an errno.
// beforeRename, when set, runs after the temporary file is durable and before it replaces path.
int ReplaceFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                          const std::function<void()>& beforeRename = {});

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

// Removes a file; a folder (or a link to one) in its place is removed as a folder when empty.
bool RemovePath(const std::string& path);

}  // namespace sorrel
