// The share list: the files a user shares with other peers, one 306-byte record each, kept in
// Data/UserData.db by both the service and the client. Each process holds the whole table and writes the
// whole file when it saves.
//
// What is never lost:
// - A record that cannot be used (size 0 or less, a path that is empty, not UTF-8 or has no extension) is
//   skipped at load; the other records stay.
// - A file that exists but cannot be read, or is not a share list (another header: the previous version's
//   XML list lives at the same path), leaves the table empty and marks the load failed: such a table is
//   never saved over the file.
// - Saves replace the file crash-safely (temporary file, fsync, rename) while holding a lock file beside it
//   that both programs take; loads take it shared.
// - A path longer than the record's 255 bytes is refused, never cut into another path.
// Paths compare exactly (Linux paths are case-sensitive).
//
// Threads: every change holds the table's lock (recursive); searches take it unless the caller says it
// holds it. Callers that walk the table by index, or keep a GetItem pointer, hold Lock(true). A save
// holds the table's lock while it takes the table's image and only its own save lock while it writes
// (lock order: the table's lock, then the save lock), so look-ups never wait for the disk unless the
// caller of the save holds the table's lock itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/SHA1.h"

namespace sorrel {

enum TShareFileStatus : uint8_t {
    sfsCalcHash = 0,  // hash to be computed
    sfsCalcing = 1,   // hash being computed
    sfsUpServer = 2,  // to be reported
    sfsUping = 3,     // report sent, answer awaited
    sfsOK = 4,        // reported
    sfsDelete = 5,    // to be removed
};

struct TShareFileInfo {
    int64_t FileSize = 0;
    TSHA1Digest Hash{};  // all zero until computed
    int32_t OwnerCount = 0;
    double TimeStamp = 0;  // server time of the last accepted report; 0 = never
    uint8_t FileType = 0;
    std::string Path;  // UTF-8, at most 255 bytes
    double LastWriteTime = 0;
    uint8_t ShareFileStatus = sfsCalcHash;
};

constexpr int kShareFileInfoSize = 306;
constexpr int kShareFilePathBytes = 255;
constexpr int kShareListCapacity = 50000;
extern const uint8_t kShareListHeader[4];  // "CF", 0, 3

// The one writer and reader of a record's 306 bytes. Encoding fails when the path does not fit.
bool EncodeShareFileInfo(const TShareFileInfo& info, uint8_t* out);
TShareFileInfo DecodeShareFileInfo(const uint8_t* in);

class TDBFileServer {
public:
    TDBFileServer(std::string filePath, int capacity = kShareListCapacity);
    // Saves when a change was counted.
    ~TDBFileServer();
    TDBFileServer(const TDBFileServer&) = delete;
    TDBFileServer& operator=(const TDBFileServer&) = delete;

    // Adds a record, or overwrites the record of the same path when replace is set. False when the path is
    // already there without replace, or the path is empty or too long. At capacity the oldest is dropped.
    bool AddFileInfo(const TShareFileInfo& info, bool replace);
    bool DeleteFileInfo(const std::string& path, bool lock = true);
    // Not counted as a change.
    bool DeleteAt(int index, bool lock = true);
    void Clear();
    // Searched from the last record to the first; the index or -1. out (when given) receives a copy.
    int FindByPath(const std::string& path, TShareFileInfo* out = nullptr, bool alreadyLocked = false);
    int FindByHash(const TSHA1Digest& hash, TShareFileInfo* out = nullptr, bool alreadyLocked = false);
    int Count();
    // The record at an index, or null; valid while the caller holds Lock(true). Callers may change its
    // fields but never its Path (the path index follows only the table's own changes).
    TShareFileInfo* GetItem(int index);
    void Lock(bool enter);

    // False when the file existed but could not be read or is not a share list (see above).
    bool LoadFromFile();
    // Writes the table when a change was counted or force is set; false when it did not write (nothing to
    // do, a failed load, or an error: the file is then as it was and the changes stay counted).
    bool SaveToFile(bool force);

    bool LoadFailed() const { return loadFailed_; }
    int ChangeCount() const { return changeCount_.load(); }

private:
    std::string lockFilePath() const { return filePath_ + ".lock"; }
    // The only ways records enter and leave the table, so the path index follows.
    void append(std::unique_ptr<TShareFileInfo> info);
    void dropAt(int index);

    std::deque<std::unique_ptr<TShareFileInfo>> records_;
    // How many records hold each path (a loaded file may repeat one): a path that is not here is not in
    // the table, which spares an add the walk over the whole table. Searches still walk from the last.
    std::unordered_map<std::string, int> pathCounts_;
    const std::string filePath_;
    std::atomic<int> changeCount_{0};
    const int capacity_;
    std::recursive_mutex lock_;
    std::mutex saveLock_;  // after lock_
    bool loadFailed_ = false;
};

}  // namespace sorrel
