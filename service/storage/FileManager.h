// TFileManager: one download task's data file and index file, the division of the file into blocks
// and segments with their state, the segment hashes and their check, the final check of the file,
// and the choice of the segment a server range worker or a peer fetches next.
//
// The unit's files:
//   FileManager.cpp       block and segment state, the choice of segments, the segment checks (on the
//                         job pool), the final check, the errors kept for the task
//   FileManagerIndex.cpp  the layout of blocks and segments, the index's load (with the conversion of
//                         a previous-version index) and its save, direct or in a batch
//   FileManagerData.cpp   the data file: creation with its space, reads, writes, close and reopen;
//                         MoveFileSilently and MoveFileNoReplace
//   StorageError.h/.cpp   TStorageError, the value a failure on these files is carried in, and the
//                         texts a person is shown for it
//
// Locks: the task's lock (through TStorageOwner) guards block and segment state; the index lock
// guards loading and saving the index; the data lock every read and write of the data file; the
// block and segment bitmaps have a lock of their own that is taken last and held only for a copy, as
// has the errors' lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/FTPTypes.h"
#include "common/TaskIndexFile.h"
#include "platform/AtomicFile.h"
#include "service/storage/DataStream.h"
#include "service/storage/JobPool.h"
#include "service/storage/SegmentTable.h"
#include "service/storage/StorageError.h"
#include "service/storage/WrittenHashes.h"

namespace sorrel {

class TReplaceBatch;

// What the file manager needs of its download task.
class TStorageOwner {
public:
    virtual ~TStorageOwner() = default;
    // The task's lock, which must be recursive: the file manager takes it again on threads of its own
    // and inside calls the task makes while holding it.
    virtual void LockTask() = 0;
    virtual bool TryLockTask() = 0;
    virtual void UnlockTask() = 0;
    virtual bool UsesWriteCache() = 0;
    // Writes the cached pieces of one segment; false when some could not be written. Runs on a
    // check's thread and must not take the task's lock.
    virtual bool FlushSegment(int32_t segment) = 0;
    // Called before the data file closes, perhaps under the task's lock: writes everything and
    // detaches the write cache.
    virtual bool FlushWriteCache() = 0;
    // The task fails (state 7) with the text; an empty text sets no text. May run on a check's thread.
    virtual void StorageFailed(const std::string& text) = 0;
    // A segment was reset: the task leaves the downloading state unless in it, is not complete, and
    // its done bytes become doneBytes.
    virtual void SegmentReset(int64_t doneBytes) = 0;
    // A segment's data differs from its expected hash; called under the task's lock, before the
    // segment is reset. True when peers wrote into it: blocks from peers can be forged, so such a
    // segment is fetched again more often than one only servers wrote (kPeerMismatchLimit).
    virtual bool SegmentFailedCheck(int32_t /*segment*/) { return false; }
};

class TFileManager {
public:
    static constexpr uint8_t kSegmentFree = 0;
    static constexpr uint8_t kSegmentAssigned = 1;
    static constexpr uint8_t kSegmentComplete = 255;
    static constexpr uint8_t kBlockReceived = 255;
    // Mismatches of a segment peers wrote into before it is left complete but unverified (and the
    // file check fails the task): forged blocks may spoil it as long as they come.
    static constexpr int32_t kPeerMismatchLimit = 16;

    // pool runs the segment checks; without one the file manager starts a single worker of its own.
    explicit TFileManager(TStorageOwner* task, TJobPool* pool = nullptr);
    // Closes the data file as CloseDataFile does; the task, still whole, must outlive it.
    ~TFileManager();
    TFileManager(const TFileManager&) = delete;
    TFileManager& operator=(const TFileManager&) = delete;

    // The header values; the task fills them before the files are made.
    TTaskIndexHeader Param;
    std::string IndexFileName;
    // Compare computed segment hashes with expected ones.
    bool CompareHash = true;
    // The servers supplied the segment hashes.
    bool ServerHashesSupplied = false;
    // The source accepts range requests; kept with the task record but not stored in the index.
    uint8_t RangeSupported = 1;
    // The process-wide stop flag, read by the hashing.
    const std::atomic<bool>* StopFlag = nullptr;
    // Runs after a new index is durable and before it replaces the old one (crash tests).
    std::function<void()> BeforeIndexReplace;
    // Runs in an index save just before the data file's sync (tests of what may go on meanwhile).
    std::function<void()> BeforeDataSync;

    bool InitLayout();
    bool CheckDiskSpace();
    bool CreateDataFile();
    // dataFileSize: the data file's size before loading, -2 when the index could not be read at all,
    // 0 when it has the wrong length. A previous-version XML index is converted in place first.
    // An index whose temporary file is gone while a file of the right size stands at its destination
    // and every block is in loads with no data file open and FinishedOnDisk set: the task was killed
    // after its move and before its record.
    bool LoadIndex(int64_t& receivedBlocks, int64_t& dataFileSize);
    bool FinishedOnDisk() const { return finishedOnDisk_; }
    // The data file LoadIndex opened is not the one the index's save recorded (another file, another
    // size or a later modification): something changed it while the service was not there, and its
    // data is checked (RecheckSegments with dropUnchecked) before it is trusted.
    bool DataChangedWhileAway() const { return changedWhileAway_; }
    // Until a RecheckSegments ends, the data on disk is not known to be what the service wrote (an
    // unclean stop, a change while away): the saves meanwhile record the data file as unknown, so a
    // stop before the check cannot make the next start trust it.
    void RecheckDue() { recheckDue_ = true; }
    // The index loaded was a header alone with no size (SaveIndex writes one while the size is
    // unknown): the header values are taken, and there is no layout and no data file.
    bool HeaderOnly() const { return headerOnly_; }
    // Replaces a previous-version XML index at IndexFileName by the binary layout; false (the file as it
    // was, the reason in LastConvertError) when it cannot be read, checked or written.
    bool ConvertLegacyIndex();
    // ConvertLegacyIndex when IndexFileName holds a previous-version index; true when it holds none.
    // The conversion replaces the file and waits for the disk: callers run it before taking the
    // task's lock (LoadIndex would convert too, but under whatever lock its caller holds).
    bool ConvertPreviousIndex();
    std::string LastConvertError;
    // Writes the index whole (data synced first). Before the files are made: the header alone while the
    // size is unknown (loaded back with HeaderOnly), else the full layout with no block in. With a batch
    // the new index joins it and is in place (durable) once the batch is committed, unless a later save
    // of this index is in place by then (the older one is dropped, never put over it); owner keeps this
    // object alive until then.
    bool SaveIndex(TReplaceBatch* batch = nullptr, std::shared_ptr<void> owner = {});
    // Why the last SaveIndex failed (ENAMETOOLONG for fields that do not fit, the data file's sync when
    // that failed); nothing failed after a save that worked.
    TStorageError LastSaveError() const;
    // The last failure of the data file: its creation, an open, a size change, a read or a write (those
    // of the checks too). Kept until the next failure.
    TStorageError LastDataError() const;
    // What the last CheckFile could not read; nothing failed when it read everything it needed.
    TStorageError LastCheckError() const;
    // A run the write cache wrote (under the data lock): its bytes go to the segments' hashes, so a
    // segment written in order is checked without reading it back.
    void RunWritten(int64_t position, const TDataNode* nodes, size_t count);
    // Bytes the segment checks read back from the data file (what arrived out of order, or before a
    // restart).
    int64_t CheckReadBytes() const { return checkReadBytes_.load(); }
    int64_t ReadData(void* buffer, int64_t count, int64_t position);
    int64_t WriteData(const void* buffer, int64_t count, int64_t position);

    uint8_t BlockState(int32_t block) const;
    bool IsBlockOnDisk(int32_t block) const;
    bool SetBlockState(int32_t block, uint8_t value);
    // Marks the blocks of a run that reached the disk (the write cache's written event).
    void SetBlocksOnDisk(int64_t position, int64_t length);
    void CompleteSegment(int32_t segment);
    bool IsSegmentVerified(int32_t segment);
    bool AllSegmentsComplete();
    int32_t PickSegmentForServer(int32_t segment, bool share, bool next);
    int32_t PickSegmentForPeer(int mode, bool flag);
    void ResetSegment(int32_t segment);
    // Every segment back to free, as when a source that cannot resume starts the file over. The
    // segments' known hashes and mismatch counts stay: they describe the file, not the progress.
    void ResetAllSegments();
    bool WaitSegmentHash(int32_t segment);
    // After a stop that was not clean: every segment the index holds as checked is read and hashed
    // again; those that differ are reset (fetched again). With dropUnchecked (data changed by something
    // else) the blocks of segments without a hash to check them by are reset too. The number reset.
    int32_t RecheckSegments(bool dropUnchecked = false);
    void CloseDataFile();
    // Opens the existing data file again after CloseDataFile (a final check that sent segments back to
    // be fetched); true when it is open.
    bool ReopenDataFile();
    // 1 passed, 0 a segment is not verified, -1 the content hash differs or could not be computed.
    int CheckFile();

    const TFileLayout& Layout() const { return layout_; }
    // Segment records; read and changed under the task's lock. A record is made when first asked for:
    // loops over every segment read SegmentState or visit ForEachSegment, which leave the untouched
    // ones unmade (free, nothing received, no hash).
    TSegment& Segment(int32_t index) { return segments_.At(index); }
    int32_t SegmentCount() const { return segments_.Count(); }
    uint8_t SegmentState(int32_t index) const;
    TSHA1Digest SegmentExpectedHash(int32_t index) const;
    template <class F>
    void ForEachSegment(F&& visit) {
        segments_.ForEachMade(visit);
    }
    // A block's state within its segment, and whether all of them are received; a segment's block
    // states are made on its first block.
    static uint8_t BlockStateIn(const TSegment& segment, int32_t offset) {
        return segment.BlockStates.empty() ? 0 : segment.BlockStates[size_t(offset)];
    }
    static bool AllBlocksReceived(const TSegment& segment);
    // Bytes the block and segment state holds in memory (grows with what was touched, not with the
    // file's size).
    int64_t StateBytes() const;
    int32_t LastLeadingSegment() const { return lastLeadingSegment_; }
    int32_t LeadingBlocks() const { return leadingBlocks_; }
    int32_t FreeSegmentStart() const { return freeSegmentStart_; }
    void SetFreeSegmentStart(int32_t segment) { freeSegmentStart_ = segment; }
    bool IsSegmentBitSet(int32_t segment) const;
    std::vector<uint8_t> BlockBitmap() const;
    int64_t ReceivedBlocks() const;

    TDataStream* DataStream() const { return data_.get(); }
    std::mutex& DataLock() { return dataLock_; }
    bool DataFileOpen() const { return data_ != nullptr; }
    const TSHA1Digest& ContentHash() const { return contentHash_; }
    const TSHA1Digest& QuickFileHash() const { return quickHash_; }
    int CheckProgress() const { return checkProgress_.load(); }

private:
    // Holds the task's lock (or the stand-in's) for a scope.
    struct TaskLock {
        explicit TaskLock(TFileManager& fm) : fm(fm) { fm.lockTask(); }
        ~TaskLock() { fm.unlockTask(); }
        TFileManager& fm;
    };
    static uint8_t& blockStateRef(TSegment& s, int32_t offset) {
        if (s.BlockStates.empty()) s.BlockStates.assign(size_t(s.BlockCount), 0);
        return s.BlockStates[size_t(offset)];
    }
    // The record when made, else a free one with nothing in it (for reading its state and flags only).
    const TSegment& peek(int32_t segment) const;
    static bool testBit(const std::vector<uint8_t>& bits, int64_t i) {
        return (bits[size_t(i / 8)] >> (i % 8)) & 1;
    }
    static void putBit(std::vector<uint8_t>& bits, int64_t i, bool value) {
        const uint8_t mask = uint8_t(1u << (i % 8));
        if (value)
            bits[size_t(i / 8)] |= mask;
        else
            bits[size_t(i / 8)] &= uint8_t(~mask);
    }
    void lockTask();
    void unlockTask();
    bool lockTaskUnlessClosing();
    bool usesWriteCache() const { return task_ && task_->UsesWriteCache(); }
    void setBlockBit(int32_t block, bool value);
    void setSegmentBit(int32_t segment, bool value);
    void rederiveSegment(TSegment& segment, bool allowComplete);
    void updateLeadingRuns();
    bool findFreeRun(int32_t& start, int32_t& end);
    bool startedByServer(int32_t segment) const;
    void startCheck(TSegment& segment);
    void verifySegment(int32_t segment, int32_t generation);
    // From the disk, or with written set from the bytes as written and the disk for the rest.
    bool hashSegment(int32_t segment, TSHA1Digest& digest, bool& cancelled, bool written = false);
    void waitAllChecks();
    void fail(const std::string& text);
    // Keeps a data file failure for LastDataError and logs it; the same error back.
    TStorageError dataFailed(int error, const char* operation);
    // Nothing failed when saved.
    TStorageError saveIndex(TReplaceBatch* batch, const std::shared_ptr<void>& owner);
    TStorageError savePendingIndex(TReplaceBatch* batch, const std::shared_ptr<void>& owner);
    // Under indexLock_: the index's new bytes in its place, at once or with the batch.
    int replaceIndex(std::span<const TFilePiece> pieces, uint64_t length, TReplaceBatch* batch,
                     const std::shared_ptr<void>& owner);
    bool dataAtDestination(const TPagedBits& bitmap, const TFileLayout& layout) const;

    TStorageOwner* task_;
    std::unique_ptr<TJobPool> ownPool_;  // before pool_, which may point at it
    TJobPool* pool_;
    TWrittenHashes writtenHashes_;  // after the pool: its hashing runs there
    std::atomic<int64_t> checkReadBytes_{0};
    // Shared, so an index save can sync the file without the data lock while it stays open.
    std::shared_ptr<TDataStream> data_;
    // The data file was changed by something else while it was open (CloseDataFile notes it).
    std::atomic<bool> changedOutside_{false};
    // Under dataLock_: the data file's identity when it was last closed, its own (unknown when it was
    // changed by something else); what a save records while it is closed.
    TDataFileIdentity closedIdentity_;
    bool changedWhileAway_ = false;
    std::atomic<bool> recheckDue_{false};
    TFileLayout layout_;
    int32_t leadingBlocks_ = 0;
    int32_t lastLeadingSegment_ = 0;
    int32_t freeSegmentStart_ = 0;
    mutable std::mutex bitsLock_;
    TPagedBits blockBits_;
    std::vector<uint8_t> segmentBits_;
    std::recursive_mutex ownTaskLock_;  // stands in for the task's lock when there is no task
    std::mutex indexLock_;
    uint64_t indexSaves_ = 0;  // under indexLock_: saves begun, so a batched one knows a later one
    std::mutex dataLock_;
    std::mutex checksLock_;
    std::condition_variable checksDone_;
    int32_t runningChecks_ = 0;
    std::unordered_map<int32_t, int32_t> checksPerSegment_;  // segments with a check running
    TSegmentTable segments_;
    TSHA1Digest contentHash_{};
    TSHA1Digest quickHash_{};
    std::atomic<int> checkProgress_{0};
    mutable std::mutex errorsLock_;  // leaf: guards the three errors below, held only for a copy
    TStorageError saveError_;
    TStorageError dataError_;
    TStorageError checkError_;
    std::atomic<bool> closing_{false};
    bool finishedOnDisk_ = false;
    bool headerOnly_ = false;
};

// Moves a file, replacing the destination. Across file systems the data is copied and made durable
// before the source is removed.
bool MoveFileSilently(const std::string& source, const std::string& destination);
// The same, but never replaces: 0 when moved, EEXIST when the destination exists (nothing changed),
// another errno on failure. After a copy across file systems the source may remain when it could not be
// removed.
int MoveFileNoReplace(const std::string& source, const std::string& destination);

}  // namespace sorrel
