// TFileManager, part: block and segment state, the choice of segments, the segment checks and the
// final check of the file, and the errors kept for the task.
#include "service/storage/FileManager.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/SHA1.h"
#include "common/WorkerGuard.h"
#include "platform/DebugLog.h"
#include "platform/WaitRules.h"

namespace sorrel {

namespace {

TJobPool* poolOrOwn(TJobPool* pool, std::unique_ptr<TJobPool>& own) {
    if (pool) return pool;
    own = std::make_unique<TJobPool>(1);
    return own.get();
}

}  // namespace

TFileManager::TFileManager(TStorageOwner* task, TJobPool* pool)
    : task_(task), pool_(poolOrOwn(pool, ownPool_)), writtenHashes_(pool_) {}

TFileManager::~TFileManager() {
    // The task's cache points at the data stream: it is written out and detached before the stream goes.
    CloseDataFile();
    waitAllChecks();
}

void TFileManager::lockTask() {
    if (task_)
        task_->LockTask();
    else
        ownTaskLock_.lock();
}

void TFileManager::unlockTask() {
    if (task_)
        task_->UnlockTask();
    else
        ownTaskLock_.unlock();
}

void TFileManager::fail(const std::string& text) {
    if (task_) task_->StorageFailed(text);
}

TStorageError TFileManager::dataFailed(int error, const char* operation) {
    // A failure that left no errno (a short read) still counts as one.
    TStorageError failure{error != 0 ? error : EIO, operation, Param.TempFileName};
    OutputDebugString("[Sorrel] " + failure.LogLine());
    std::lock_guard guard(errorsLock_);
    dataError_ = failure;
    return failure;
}

TStorageError TFileManager::LastSaveError() const {
    std::lock_guard guard(errorsLock_);
    return saveError_;
}

TStorageError TFileManager::LastDataError() const {
    std::lock_guard guard(errorsLock_);
    return dataError_;
}

TStorageError TFileManager::LastCheckError() const {
    std::lock_guard guard(errorsLock_);
    return checkError_;
}

void TFileManager::RunWritten(int64_t position, const TDataNode* nodes, size_t count) {
    writtenHashes_.Written(position, nodes, count);
}

const TSegment& TFileManager::peek(int32_t segment) const {
    static const TSegment blank;
    const TSegment* made = segments_.Find(segment);
    return made ? *made : blank;
}

uint8_t TFileManager::SegmentState(int32_t segment) const {
    return peek(segment).State;
}

TSHA1Digest TFileManager::SegmentExpectedHash(int32_t segment) const {
    return peek(segment).ExpectedHash;
}

bool TFileManager::AllBlocksReceived(const TSegment& segment) {
    if (segment.BlockStates.empty()) return segment.BlockCount == 0;
    return std::all_of(segment.BlockStates.begin(), segment.BlockStates.end(),
                       [](uint8_t b) { return b == kBlockReceived; });
}

int64_t TFileManager::StateBytes() const {
    int64_t total = segments_.MadeBytes();
    std::lock_guard guard(bitsLock_);
    return total + blockBits_.MadeBytes() + int64_t(segmentBits_.capacity());
}

uint8_t TFileManager::BlockState(int32_t block) const {
    if (block < 0 || block >= layout_.Blocks) return kBlockReceived;
    const TSegment* s = segments_.Find(layout_.SegmentOfBlock(block));
    return s ? BlockStateIn(*s, block - layout_.SegmentFirstBlock(s->Index)) : 0;
}

bool TFileManager::IsBlockOnDisk(int32_t block) const {
    if (block < 0 || block >= layout_.Blocks) return false;
    std::lock_guard guard(bitsLock_);
    return blockBits_.Test(block);
}

bool TFileManager::IsSegmentBitSet(int32_t segment) const {
    if (segment < 0 || segment >= layout_.Segments) return false;
    std::lock_guard guard(bitsLock_);
    return testBit(segmentBits_, segment);
}

std::vector<uint8_t> TFileManager::BlockBitmap() const {
    std::lock_guard guard(bitsLock_);
    return blockBits_.ToBytes();
}

int64_t TFileManager::ReceivedBlocks() const {
    int64_t total = 0;
    segments_.ForEachMade([&total](const TSegment& s) { total += s.ReceivedBlocks; });
    return total;
}

void TFileManager::setBlockBit(int32_t block, bool value) {
    std::lock_guard guard(bitsLock_);
    blockBits_.Put(block, value);
}

void TFileManager::setSegmentBit(int32_t segment, bool value) {
    std::lock_guard guard(bitsLock_);
    putBit(segmentBits_, segment, value);
}

void TFileManager::SetBlocksOnDisk(int64_t position, int64_t length) {
    if (length <= 0 || position < 0) return;
    const int64_t first = position / kBlockSize;
    const int64_t last = std::min<int64_t>(first + (length + kBlockSize - 1) / kBlockSize, layout_.Blocks);
    std::lock_guard guard(bitsLock_);
    for (int64_t b = first; b < last; ++b)
        blockBits_.Put(b, true);
}

bool TFileManager::SetBlockState(int32_t block, uint8_t value) {
    if (block < 0 || block >= layout_.Blocks) return false;
    const int32_t offset = block - layout_.SegmentFirstBlock(layout_.SegmentOfBlock(block));
    const TSegment& seen = peek(layout_.SegmentOfBlock(block));
    if (seen.State == kSegmentComplete || BlockStateIn(seen, offset) == value) return false;
    TSegment& s = segments_.At(layout_.SegmentOfBlock(block));
    uint8_t& state = blockStateRef(s, offset);
    const uint8_t old = state;
    state = value;
    if (value == kBlockReceived) {
        ++s.ReceivedBlocks;
        // With the write cache the bit waits until the data is on disk.
        if (!usesWriteCache()) setBlockBit(block, true);
    } else if (old == kBlockReceived) {
        --s.ReceivedBlocks;
    }
    while (s.LeadingRun + 1 < s.BlockCount && s.BlockStates[size_t(s.LeadingRun)] == kBlockReceived &&
           s.BlockStates[size_t(s.LeadingRun) + 1] == kBlockReceived)
        ++s.LeadingRun;
    while (leadingBlocks_ < layout_.Blocks && BlockState(leadingBlocks_) == kBlockReceived)
        ++leadingBlocks_;
    if (s.LeadingRun == s.BlockCount - 1 && s.BlockStates[size_t(s.LeadingRun)] == kBlockReceived &&
        s.BlockStates[0] == kBlockReceived)
        CompleteSegment(s.Index);
    return true;
}

void TFileManager::CompleteSegment(int32_t segment) {
    if (segment < 0 || segment >= layout_.Segments) return;
    TSegment& s = segments_.At(segment);
    s.State = kSegmentComplete;
    if (usesWriteCache()) {
        if (!s.HashStarted) startCheck(s);
    } else {
        setSegmentBit(segment, true);
    }
}

void TFileManager::startCheck(TSegment& s) {
    s.HashStarted = true;
    {
        std::lock_guard guard(checksLock_);
        s.HashRunning = true;
        ++runningChecks_;
        ++checksPerSegment_[s.Index];
    }
    const int32_t index = s.Index;
    const int32_t generation = s.ResetCounter;
    pool_->Submit([this, index, generation] { verifySegment(index, generation); });
}

bool TFileManager::hashSegment(int32_t segment, TSHA1Digest& digest, bool& cancelled, bool written) {
    cancelled = false;
    TSHA1Context context;
    int64_t position = layout_.SegmentOffset(segment);
    const int64_t end = position + layout_.SegmentLength(segment);
    if (written) writtenHashes_.Take(segment, context, position);
    int64_t left = end - position;
    if (left <= 0) {
        digest = context.Final();
        return true;
    }
    int err = 0;
    std::unique_ptr<TDataFileStream> file = TDataFileStream::OpenRead(Param.TempFileName, err);
    if (!file) {
        dataFailed(err, "Open data file for a check");
        return false;
    }
    std::vector<uint8_t> buffer(kHashReadSize);
    checkReadBytes_ += left;
    while (left > 0) {
        if (StopFlag && StopFlag->load()) {
            cancelled = true;
            return false;
        }
        errno = 0;
        const int64_t n =
            ReadFully(*file, buffer.data(), size_t(std::min<int64_t>(left, kHashReadSize)), position);
        if (n < 0) {
            dataFailed(errno, "Read data for a check");
            return false;
        }
        if (n == 0) return false;  // a data file shorter than its segments holds no such data
        context.Update(buffer.data(), size_t(n));
        position += n;
        left -= n;
    }
    digest = context.Final();
    return true;
}

int32_t TFileManager::RecheckSegments(bool dropUnchecked) {
    // The data may have been damaged while the service was not there to see it (a kill mid-write, a
    // disk trouble, a hand): each segment checked before is read and hashed again, and one whose bytes
    // no longer match its hash is fetched again. Unchecked segments get their usual check, unless the
    // file is known to have been changed: then nothing of it is kept that no hash vouches for.
    int32_t reset = 0;
    bool cancelled = false;
    for (int32_t i = 0; i < layout_.Segments && !cancelled; ++i) {
        TSHA1Digest stored{};
        {
            TaskLock lock(*this);
            const TSegment& s = peek(i);
            const bool checked = s.State == kSegmentComplete && !SHA1DigestIsZero(s.ComputedHash);
            if (!checked && (!dropUnchecked || s.ReceivedBlocks == 0)) continue;
            stored = s.ComputedHash;
        }
        if (!SHA1DigestIsZero(stored)) {
            TSHA1Digest digest{};
            const bool hashed = hashSegment(i, digest, cancelled);
            if (cancelled || (hashed && digest == stored)) continue;
        }
        ResetSegment(i);
        ++reset;
    }
    if (!cancelled) recheckDue_ = false;
    return reset;
}

bool TFileManager::lockTaskUnlessClosing() {
    // An owner may close the file while holding its lock and wait for the checks (the service's task
    // never does: its lock is a shared one, under which those waits end a Debug build; an owner of
    // another kind may). A check must not wait for that lock then, or neither would ever go on; and
    // the lock's release signals nothing, so the check tries it each millisecond until it has it or
    // the file closes.
    for (;;) {
        if (task_ ? task_->TryLockTask() : ownTaskLock_.try_lock()) return true;
        if (closing_.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TFileManager::verifySegment(int32_t segment, int32_t generation) {
    bool flushed = true;
    TSHA1Digest digest{};
    bool hashed = false;
    bool cancelled = false;
    if (!closing_.load()) {
        if (task_) flushed = task_->FlushSegment(segment);
        if (flushed) {
            setSegmentBit(segment, true);
            hashed = hashSegment(segment, digest, cancelled, true);
        }
    } else {
        cancelled = true;  // the file is closing; the final check hashes what is left
    }
    if (!cancelled && lockTaskUnlessClosing()) {
        TSegment& s = segments_.At(segment);
        // A reset while hashing makes this result stale: the segment is fetched again.
        if (s.ResetCounter == generation) {
            if (!hashed) {
                s.ComputedHash = TSHA1Digest{};
            } else {
                s.ComputedHash = digest;
                if (SHA1DigestIsZero(s.ExpectedHash) || !CompareHash || s.ComputedHash == s.ExpectedHash) {
                    s.Verified = true;
                } else {
                    // Peers' data may have been forged blocks from a peer's address: it is fetched again
                    // until kPeerMismatchLimit, where data from servers is fetched only once more.
                    const bool fromPeers = task_ && task_->SegmentFailedCheck(segment);
                    if (fromPeers ? ++s.PeerMismatchCount < kPeerMismatchLimit : ++s.MismatchCount < 2)
                        ResetSegment(segment);
                }
            }
        }
        unlockTask();
    }
    // Data that cannot be written or read back must fail the task, never pass as checked. A read that
    // failed was logged with its cause; the write cache logs and reports its own.
    if (!closing_.load() && (!flushed || (!hashed && !cancelled))) {
        if (!flushed)
            OutputDebugString("[Sorrel] Segment " + std::to_string(segment) +
                              " not written out for its check (" + Param.TempFileName + ")");
        fail(kWriteFailedText);
    }
    std::lock_guard guard(checksLock_);
    --runningChecks_;
    // A check of the data fetched again after a reset may still run.
    if (--checksPerSegment_[segment] == 0) {
        checksPerSegment_.erase(segment);
        segments_.At(segment).HashRunning = false;
    }
    // Woken under the lock: the waiter may free this object as soon as it sees no check running, so
    // the condition must not be touched after the lock is released.
    checksDone_.notify_all();
}

bool TFileManager::IsSegmentVerified(int32_t segment) {
    if (segment < 0 || segment >= layout_.Segments) return false;
    TSegment& s = segments_.At(segment);
    if (!s.Verified && !SHA1DigestIsZero(s.ComputedHash))
        s.Verified = SHA1DigestIsZero(s.ExpectedHash) || !CompareHash || s.ComputedHash == s.ExpectedHash;
    return s.Verified;
}

bool TFileManager::AllSegmentsComplete() {
    if (segments_.Count() == 0) return false;
    updateLeadingRuns();
    // The leading run is complete up to its last segment (a reset starts it afresh): only what
    // follows it is looked at, so a long download does not walk its finished part per block.
    for (int32_t i = lastLeadingSegment_; i < segments_.Count(); ++i)
        if (peek(i).State != kSegmentComplete) return false;
    return true;
}

void TFileManager::updateLeadingRuns() {
    while (lastLeadingSegment_ + 1 < layout_.Segments &&
           peek(lastLeadingSegment_).State == kSegmentComplete &&
           peek(lastLeadingSegment_ + 1).State == kSegmentComplete)
        ++lastLeadingSegment_;
    while (leadingBlocks_ < layout_.Blocks && BlockState(leadingBlocks_) == kBlockReceived)
        ++leadingBlocks_;
}

bool TFileManager::startedByServer(int32_t segment) const {
    return segment >= 0 && segment < layout_.Segments && peek(segment).ServerStarted;
}

bool TFileManager::findFreeRun(int32_t& start, int32_t& end) {
    start = end = -1;
    int32_t bestLength = 0;
    int32_t firstFree = -1;
    for (int32_t i = std::max(freeSegmentStart_, 0); i < layout_.Segments;) {
        if (peek(i).State != kSegmentFree) {
            ++i;
            continue;
        }
        if (firstFree < 0) firstFree = i;
        int32_t j = i;
        while (j + 1 < layout_.Segments && peek(j + 1).State == kSegmentFree)
            ++j;
        if (j - i + 1 > bestLength) {
            bestLength = j - i + 1;
            start = i;
            end = j;
        }
        i = j + 1;
    }
    if (firstFree < 0) {
        freeSegmentStart_ = layout_.Segments;
        return false;
    }
    freeSegmentStart_ = firstFree;
    if (bestLength <= 1) {
        start = firstFree;
        end = -1;
    }
    return true;
}

int32_t TFileManager::PickSegmentForServer(int32_t segment, bool share, bool next) {
    if (layout_.Segments == 0) return -1;
    if (share) {
        int32_t best = -1;
        for (int32_t i = lastLeadingSegment_; i < layout_.Segments; ++i) {
            const TSegment& s = peek(i);
            if (s.State == kSegmentComplete) continue;
            if (best < 0 || s.ServerWorkers < peek(best).ServerWorkers) best = i;
        }
        if (best >= 0) ++segments_.At(best).ServerWorkers;
        return best;
    }
    int32_t chosen = -1;
    if (next) {
        for (int32_t i = std::max(segment + 1, 0); i < layout_.Segments && chosen < 0; ++i)
            if (peek(i).State == kSegmentFree) chosen = i;
    } else if (segment + 1 >= 0 && segment + 1 < layout_.Segments &&
               peek(segment + 1).State == kSegmentFree) {
        chosen = segment + 1;
    } else {
        int32_t start = -1;
        int32_t end = -1;
        if (findFreeRun(start, end)) {
            chosen = start;
            if (end >= 0 && start != 0 && start != lastLeadingSegment_ + 1 && startedByServer(start - 1))
                chosen = start + (end - start) / 2;
        }
    }
    if (chosen >= 0) {
        TSegment& s = segments_.At(chosen);
        s.ServerStarted = true;
        s.State = kSegmentAssigned;
    }
    return chosen;
}

int32_t TFileManager::PickSegmentForPeer(int mode, bool flag) {
    if (layout_.Segments == 0) return -1;
    int32_t chosen = -1;
    if (flag) {
        for (int32_t i = lastLeadingSegment_; i < layout_.Segments; ++i) {
            const TSegment& s = peek(i);
            if (s.State != kSegmentComplete && s.ServerStarted && !s.PeerShared && !s.WasReset) chosen = i;
        }
    } else if (mode == 1 || mode == 2) {
        int32_t first = -1;
        int32_t second = -1;
        for (int32_t i = std::max(freeSegmentStart_, 0); i < layout_.Segments; ++i) {
            if (peek(i).State == kSegmentFree) {
                if (first < 0) {
                    first = i;
                } else {
                    second = i;
                    break;
                }
            } else if (first >= 0) {
                break;
            }
        }
        chosen = first;
        if (mode == 1 && second >= 0 && first != 0 && startedByServer(first - 1)) chosen = second;
    } else {
        int32_t start = -1;
        int32_t end = -1;
        if (findFreeRun(start, end)) {
            chosen = start;
            if (end >= 0 && start != 0 && startedByServer(start - 1)) chosen = end;
        }
    }
    if (chosen >= 0) {
        TSegment& s = segments_.At(chosen);
        if (s.ServerStarted)
            s.PeerShared = true;
        else
            s.ServerStarted = false;
        s.State = kSegmentAssigned;
    }
    return chosen;
}

void TFileManager::rederiveSegment(TSegment& s, bool allowComplete) {
    const int32_t first = layout_.SegmentFirstBlock(s.Index);
    bool allOnDisk = true;
    {
        std::lock_guard guard(bitsLock_);
        // A segment with nothing on disk gets no block states made.
        if (!blockBits_.AnySet(first, first + s.BlockCount)) {
            allOnDisk = s.BlockCount == 0;
        } else {
            for (int32_t b = 0; b < s.BlockCount; ++b) {
                if (blockBits_.Test(first + b))
                    blockStateRef(s, b) = kBlockReceived;
                else
                    allOnDisk = false;
            }
        }
    }
    s.ReceivedBlocks = int32_t(std::count(s.BlockStates.begin(), s.BlockStates.end(), kBlockReceived));
    s.LeadingRun = 0;
    while (s.LeadingRun + 1 < s.BlockCount && BlockStateIn(s, s.LeadingRun) == kBlockReceived &&
           BlockStateIn(s, s.LeadingRun + 1) == kBlockReceived)
        ++s.LeadingRun;
    if (allOnDisk && s.State != kSegmentComplete) {
        s.State = kSegmentComplete;
        setSegmentBit(s.Index, true);
    } else if (allowComplete && s.State != kSegmentComplete && s.ReceivedBlocks == s.BlockCount) {
        CompleteSegment(s.Index);
    }
}

void TFileManager::ResetSegment(int32_t segment) {
    if (segment < 0 || segment >= layout_.Segments) return;
    TaskLock lock(*this);
    TSegment& s = segments_.At(segment);
    s.ReceivedBlocks = 0;
    s.LeadingRun = 0;
    s.State = kSegmentFree;
    s.ServerStarted = true;
    s.WasReset = true;
    std::vector<uint8_t>().swap(s.BlockStates);
    s.ComputedHash = TSHA1Digest{};
    writtenHashes_.Forget(segment);
    // The fetched-again data gets a check of its own.
    s.HashStarted = false;
    s.Verified = false;
    ++s.ResetCounter;
    {
        std::lock_guard guard(bitsLock_);
        putBit(segmentBits_, segment, false);
        const int32_t first = layout_.SegmentFirstBlock(segment);
        blockBits_.ClearRange(first, int64_t(first) + s.BlockCount);
    }
    freeSegmentStart_ = 0;
    // Other segments learn what reached the disk meanwhile; nothing they hold is forgotten.
    segments_.ForEachMade([&](TSegment& other) {
        if (other.Index != segment) rederiveSegment(other, true);
    });
    lastLeadingSegment_ = 0;
    leadingBlocks_ = 0;
    updateLeadingRuns();
    if (task_) task_->SegmentReset(ReceivedBlocks() * kBlockSize);
}

void TFileManager::ResetAllSegments() {
    TaskLock lock(*this);
    {
        std::lock_guard guard(bitsLock_);
        blockBits_.Reset(layout_.BitmapBytes());
        std::fill(segmentBits_.begin(), segmentBits_.end(), 0);
    }
    std::lock_guard checks(checksLock_);
    segments_.ForEachMade([](TSegment& s) {
        TSegment fresh;
        fresh.Index = s.Index;
        fresh.BlockCount = s.BlockCount;
        fresh.ExpectedHash = s.ExpectedHash;
        fresh.MismatchCount = s.MismatchCount;
        fresh.PeerMismatchCount = s.PeerMismatchCount;
        // A check still running belongs to the old data: the new generation makes its result stale.
        fresh.ResetCounter = s.ResetCounter + 1;
        fresh.HashRunning = s.HashRunning;
        s = std::move(fresh);
    });
    leadingBlocks_ = lastLeadingSegment_ = freeSegmentStart_ = 0;
    writtenHashes_.SetLayout(layout_);
}

bool TFileManager::WaitSegmentHash(int32_t segment) {
    if (segment < 0 || segment >= layout_.Segments) return false;
    {
        std::unique_lock guard(checksLock_);
        CheckedWait(
            checksDone_, guard, [&] { return !peek(segment).HashRunning; }, "A wait for a segment check");
    }
    TaskLock lock(*this);
    return !SHA1DigestIsZero(peek(segment).ComputedHash);
}

void TFileManager::waitAllChecks() {
    std::unique_lock guard(checksLock_);
    CheckedWait(
        checksDone_, guard, [&] { return runningChecks_ == 0; }, "A wait for the segment checks");
}

int TFileManager::CheckFile() {
    int result = 0;
    {
        std::lock_guard guard(errorsLock_);
        checkError_ = {};
    }
    // The step under way, so a failure of any kind names what failed and on which file.
    const char* step = "Close data file";
    // A read of the data that failed is the check's error (the first one).
    const auto readFailed = [this] {
        std::lock_guard guard(errorsLock_);
        if (!checkError_.Failed()) checkError_ = dataError_;
    };
    try {
        CloseDataFile();
        checkProgress_ = 0;
        // Changed on disk by something else since our last write: the stored hashes no longer say what
        // is there, so every checked segment is read and hashed again, and one that differs is fetched
        // again (the check fails this time).
        step = "Check data file changed outside";
        if (changedOutside_.exchange(false) && RecheckSegments() > 0) {
            checkProgress_ = 100;
            return 0;
        }
        std::vector<uint8_t> collected;
        bool allVerified = true;
        const int32_t count = layout_.Segments;
        step = "Hash segments";
        for (int32_t i = 0; i < count; ++i) {
            TSegment& s = segments_.At(i);
            // A segment that was never checked (restored from an index saved before its hash was
            // known, or written without the cache) is checked now, so the task can finish.
            if (SHA1DigestIsZero(s.ComputedHash) && s.State == kSegmentComplete) {
                TSHA1Digest digest{};
                bool cancelled = false;
                // Everything is written by now: the bytes as written count, the disk gives the rest.
                if (hashSegment(i, digest, cancelled, true)) {
                    TaskLock lock(*this);
                    s.ComputedHash = digest;
                } else if (!cancelled) {
                    readFailed();
                }
            }
            if (!IsSegmentVerified(i)) {
                allVerified = false;
                break;
            }
            collected.insert(collected.end(), s.ComputedHash.begin(), s.ComputedHash.end());
            checkProgress_ = int((int64_t(i) * 90 + 90) / count);
        }
        step = "Hash data file";
        if (!CalcFastFileHash(Param.TempFileName, quickHash_)) quickHash_ = TSHA1Digest{};
        checkProgress_ = 95;
        step = "Compare content hash";
        if (allVerified && count > 0) {
            TSHA1Digest content{};
            SHA1Buffer(collected.data(), collected.size(), content);
            // The record is read under the task's lock by commands meanwhile (its paths and hash).
            TaskLock lock(*this);
            if (SHA1DigestIsZero(Param.BrenmoorHash) || Param.BrenmoorHash == content) {
                Param.BrenmoorHash = content;
                contentHash_ = content;
                result = 1;
            } else {
                result = -1;
            }
        }
    } catch (...) {
        OutputDebugString("[Sorrel] Check File Hash Error: " + std::string(step) + " (" + Param.TempFileName +
                          "): " + CurrentExceptionText());
    }
    checkProgress_ = 100;
    return result;
}

}  // namespace sorrel
