// All data in, the finish thread (final check, list line and index removed, move to the destination,
// the finished event), and the task's line in the task list file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/CrashPoint.h"
#include "platform/DebugLog.h"
#include "platform/Files.h"
#include "service/storage/DiskCacheClass.h"
#include "service/storage/TaskListFile.h"
#include "service/task/DownTask.h"
#include "service/task/TaskFileNames.h"

namespace sorrel {

namespace {

const char* const kVerifyFailedText = "文件校验失败，请重新下载";
constexpr int kFinishNameTries = 100;

}  // namespace

void TDownTask::AllDataReceived() {
    TCollected peers(*this);
    std::unique_ptr<TThreadEvent> previous;
    std::lock_guard guard(lock_);
    // Checked and set under the lock: two finish threads can never start. A failed task finishes only
    // after it was started again.
    // The finish thread of a check that sent segments back may still be saving the index: the finish
    // is tried again on the scheduler's next pass (complete_ stays set), never left verifying with no
    // thread to end it.
    if (finishThread_ && !finishThread_->Finished()) return;
    // A stopped task is not finished by data that came with the stop: it verifies once started again.
    if (!Move(TTaskEvent::AllData)) return;
    const uint32_t now = tick();
    const uint32_t start = startTick_;
    // From milliseconds (at least one): a file fetched in under a second has a speed too.
    if (averageSpeed_ == 0 && start != 0)
        averageSpeed_ = bytesThisRun_.load() * 1000 / std::max<int64_t>(int64_t(now - start), 1);
    collectSources(peers, false, false, true);
    if (fm_->DataFileOpen() && (!finishThread_ || finishThread_->Finished())) {
        // An earlier finish thread that sent segments back has ended; it is joined as this returns.
        previous = std::move(finishThread_);
        {
            std::lock_guard finishGuard(finishLock_);
            finishRunning_ = true;
        }
        finishThread_ = std::make_unique<TThreadEvent>([this](TThreadEvent& thread) {
            finishTask(thread);
            {
                std::lock_guard finishGuard(finishLock_);
                finishRunning_ = false;
            }
            finishEnded_.notify_all();
        });
        finishThread_->Start();
    }
}

void TDownTask::WaitForFinish() {
    AssertMayWait("A wait for a task's finish");
    std::unique_lock guard(finishLock_);
    finishEnded_.wait(guard, [this] { return !finishRunning_; });
}

void TDownTask::finishTask(TThreadEvent&) {
    // No save of a range worker may run from here on (it could write the index back after the finish
    // removed it): one under way ends first.
    while (saving_.exchange(true))
        saving_.wait(true);
    // All data is in: the index says so before the check, so a kill during the check (which reads
    // the whole file) or the move does not fetch the file again.
    UpdateTaskList(false, false);
    // The check flushes the cache, waits for the segment checks, closes the file and hashes what has
    // no hash yet; it takes the task's lock only briefly.
    const int result = fm_->CheckFile();
    lastCheckResult_ = result;
    TCollected freed(*this);
    bool removeNow = false;
    bool storageFailed = false;
    {
        std::lock_guard guard(lock_);
        if (deletedWhileVerifying_) {
            collectSources(freed, true, true, true);
            removeNow = true;
        } else if (finishDone_) {
            return;
        } else if (state_ == tsFailed) {
            // The disk refused data the check flushed: the file holds gaps whatever the hashes say, so
            // it is not finished; the task stays failed with the disk's reason, ready to be started again.
            fm_->ReopenDataFile();
            attachWriteCache();
            resetSegmentsNotOnDisk();
            complete_ = false;
            storageFailed = true;
        } else if (result != 1) {
            handleCheckFailure(result);
        }
    }
    if (storageFailed) {
        saving_ = false;
        return;
    }
    if (removeNow) {
        // Its line, index and files go without the task's lock: commands read the task meanwhile.
        removeAfterVerifying();
        finishDone_ = true;
        return;
    }
    if (result != 1) {
        // The index saves the reset segments; it syncs the data file, so without the task's lock.
        UpdateTaskList(false, false);
        saving_ = false;  // segments are fetched again: saves go on
        saving_.notify_all();
        return;
    }
    // A kill at any moment from here leaves either the unfinished task (its index and line name the
    // data under its temporary name) or the file at its destination with the index naming it, which
    // a restart records as finished: the move comes first, then the record, and the index and the
    // line go last. The move and the index save sync the disk, so they run without the task's lock.
    moveToDestination();
    CrashPoint("finish-after-move");
    {
        std::lock_guard guard(lock_);
        Move(TTaskEvent::Finish);
        collectSources(freed, false, true, false);
    }
    // The record is written to the history without the task's lock: commands read the task meanwhile.
    host_.DownFinish(*this);
    CrashPoint("finish-after-record");
    UpdateTaskList(true, true);
    finishDone_ = true;
}

void TDownTask::resetSegmentsNotOnDisk() {
    // Data the disk refused is gone from the cache: a segment holding such a block is fetched again,
    // or its gap would be checked and finished as it reads from the disk.
    const TFileLayout& layout = fm_->Layout();
    for (int32_t i = 0; i < layout.Segments; ++i) {
        const int32_t first = layout.SegmentFirstBlock(i);
        const int32_t end = first + layout.SegmentBlockCount(i);
        for (int32_t b = first; b < end; ++b)
            if (fm_->BlockState(b) == TFileManager::kBlockReceived && !fm_->IsBlockOnDisk(b)) {
                fm_->ResetSegment(i);
                break;
            }
    }
    doneBytes_ = fm_->ReceivedBlocks() * kBlockSize;
}

void TDownTask::removeAfterVerifying() {
    const bool deleteFiles = deleteFilesAfterVerifying_;
    // Kept, the index is saved last, as a removal that keeps its files leaves it.
    closeIndex(!deleteFiles);
    std::string temp;
    std::string index;
    {
        std::lock_guard guard(lock_);
        temp = fm_->Param.TempFileName;
        index = fm_->IndexFileName;
    }
    // Kept, both are the person's; deleted, they go once the line is gone (and leave the ledger then).
    if (!deleteFiles) host_.ReleasedFiles({temp, index});
    UpdateTaskList(true, deleteFiles, {}, deleteFiles ? temp : std::string());
    Move(TTaskEvent::Remove);
}

void TDownTask::handleCheckFailure(int result) {
    // The data is not what was asked for: bad segments go back to be fetched once more; when that
    // was tried already the task stops failed and is neither finished nor reported.
    fm_->ReopenDataFile();
    attachWriteCache();
    bool permanent = false;
    bool notFromPeers = false;
    std::vector<int32_t> bad;
    for (int32_t i = 0; i < fm_->SegmentCount(); ++i) {
        const TSegment& s = fm_->Segment(i);
        if (result == -1) {
            bad.push_back(i);
        } else if (s.State == TFileManager::kSegmentComplete && !fm_->IsSegmentVerified(i)) {
            bad.push_back(i);
            if (s.MismatchCount >= 2 || s.PeerMismatchCount >= TFileManager::kPeerMismatchLimit)
                permanent = true;
            // Found here, not by its own check (which had not run on these data): its writers are
            // treated, and the failure counted, as after that check; data peers wrote counts against
            // the segment's own limit for peers' data.
            else if (SegmentFailedCheck(i))
                ++fm_->Segment(i).PeerMismatchCount;
            else
                notFromPeers = true;
        }
    }
    // A segment whose own check sent it back while the file was checked is fetched again under that
    // check's rule, and so is one peers wrote: only a failure of other data counts as a failure of the
    // file's check (forged blocks could otherwise fail the task by spoiling segments near the end).
    if (result == -1 || notFromPeers || (bad.empty() && fm_->AllSegmentsComplete()))
        permanent = ++finishFailures_ > 1 || permanent;
    for (int32_t i : bad) {
        fm_->ResetSegment(i);
        // A task started again by the user fetches these once more under the same rule.
        if (permanent) fm_->Segment(i).MismatchCount = fm_->Segment(i).PeerMismatchCount = 0;
    }
    if (permanent) finishFailures_ = 0;
    complete_ = false;
    doneBytes_ = fm_->ReceivedBlocks() * kBlockSize;
    if (permanent) {
        Move(TTaskEvent::Fail);
        setError(kVerifyFailedText);
    } else {
        Move(TTaskEvent::Recheck);
    }
}

bool TDownTask::moveToDestination() {
    std::string temp;
    std::string destination;
    {
        std::lock_guard guard(lock_);
        temp = fm_->Param.TempFileName;
        destination = fm_->Param.DestFileName;
    }
    if (!PathExists(temp)) return false;
    const std::string folder = FolderOf(destination);
    const std::string name = NameOf(destination);
    // Never over an existing file: the next free name(n).ext is taken, and the record names it.
    for (int n = 0; n < kFinishNameTries; ++n) {
        const std::string candidate = folder + NumberedFileName(name, n);
        if (PathExists(candidate) || (n > 0 && host_.DestinationInUse(*this, candidate))) continue;
        if (candidate != destination) {
            // The index names the new destination before the data moves there, so a restart after
            // the move finds the file.
            {
                std::lock_guard guard(lock_);
                fm_->Param.DestFileName = candidate;
                fm_->Param.FileName = NameOf(candidate);
            }
            destination = candidate;
            fm_->SaveIndex();
        }
        CrashPoint("finish-before-move");
        const int err = MoveFileNoReplace(temp, candidate);
        if (err == EEXIST) continue;
        if (err != 0) break;
        if (PathExists(temp)) host_.DeleteTempFile(temp);
        if (!PathExists(temp)) host_.ReleasedFiles({temp});
        return true;
    }
    // The data keeps its temporary name, and the finished task names that file.
    {
        std::lock_guard guard(lock_);
        fm_->Param.DestFileName = temp;
    }
    // It is the person's finished file from now on, whatever its name: it leaves the ledger before the
    // task is reported finished, or the next start would take it for a leftover of an interrupted run.
    // Until its line goes, the line still claims it, so a kill meanwhile brings the task back whole.
    host_.ReleasedFiles({temp});
    return false;
}

uint64_t TDownTaskHost::ChangeTaskList(TTaskListChange change) {
    return CommitTaskListChanges(DownListFileName(), DownListLock(), {&change}) ? 1 : 0;
}

uint64_t TDownTask::UpdateTaskList(bool remove, bool deleteIndex, const std::string& replaces,
                                   const std::string& dataFile) {
    // The task's lock is held only to read the path: the save syncs the data file, which must not stop
    // intake (the storage takes the lock itself for the moment it copies the state).
    std::string index;
    {
        std::lock_guard guard(lock_);
        index = fm_->IndexFileName;
    }
    // An index that could not be read (a damaged or hostile file) is never written over: its line stays
    // and its file stays as it is.
    if (indexRejected_ && !remove) return 1;
    if (indexUnavailable_) {
        // Nothing is known of it but its line: the line goes when it is removed, and nothing is written.
        if (!remove) return 1;
        TTaskListChange drop;
        drop.Kind = TTaskListChange::Remove;
        drop.Line = index;
        deleteDataAfter(drop, dataFile);
        return queueListChange(std::move(drop));
    }
    bool saved = true;
    // An index of the header alone (no size yet) is written by the list writer, off the caller's locks.
    if ((!remove || !deleteIndex) && fm_->Layout().Segments > 0) {
        saved = saveIndex();
        // A task that cannot be kept is not shown running; the save is tried again by the list writer
        // (below) until there is room, and the task then goes back to what it was.
        if (!saved) listWriteFailed(fm_->LastSaveError());
    } else if (!remove || !deleteIndex) {
        saved = false;
    }
    if (index.empty()) return saved ? 1 : 0;
    TTaskListChange change;
    change.Line = index;
    if (!remove) {
        change.Kind = replaces.empty() || replaces == index ? TTaskListChange::Add : TTaskListChange::Replace;
        change.Old = replaces;
        if (change.Kind == TTaskListChange::Replace) change.DeleteAfter.push_back(replaces);
        // The line never names an index that is not on disk: without a save the index is written
        // first, as the list writer gets to it.
        if (!saved)
            change.WriteIndex = [self = weak_from_this()](TReplaceBatch& batch) {
                auto task = self.lock();
                return !task || task->saveIndex(&batch);
            };
        change.Failed = [self = weak_from_this()](int error) {
            if (auto task = self.lock()) {
                const TStorageError why{error, "Write task list", task->host_.DownListFileName()};
                OutputDebugString("[Sorrel] " + why.LogLine());
                task->listWriteFailed(why);
            }
        };
        change.Written = [self = weak_from_this()] {
            if (auto task = self.lock()) task->listWritten();
        };
    } else {
        change.Kind = TTaskListChange::Remove;
        // Deleted once the line is gone, in the order of the list's changes: the data first, so a kill
        // between the two leaves an index the ledger's sweep removes, never a listed task without data.
        deleteDataAfter(change, dataFile);
        if (deleteIndex) change.DeleteAfter.push_back(index);
    }
    return queueListChange(std::move(change));
}

uint64_t TDownTask::queueListChange(TTaskListChange change) {
    // A save that began before the removal (a range worker's, a stop's) must not queue its line after
    // the removal's: the line would come back, naming files the removal deletes.
    std::lock_guard order(listOrderLock_);
    if (change.Kind == TTaskListChange::Remove) {
        lineRemoved_ = true;
    } else if (lineRemoved_) {
        return 1;  // nothing to write, and nothing failed
    }
    return host_.ChangeTaskList(std::move(change));
}

void TDownTask::deleteDataAfter(TTaskListChange& change, const std::string& dataFile) {
    if (dataFile.empty()) return;
    change.DeleteAfter.push_back(dataFile);
    // A data file that would not go is handed to the host's later tries.
    change.DeleteFailed = [&host = host_, dataFile](const std::string& path) {
        if (path == dataFile && !RemovePath(path) && errno != ENOENT) host.DeleteTempFile(path);
    };
}

void TDownTask::listWriteFailed(const TStorageError& error) {
    // The state it goes back to once the write is done; a task stopped or finishing stays as it is.
    uint8_t none = kNoStateBefore;
    const uint8_t state = state_;
    if (state <= tsDownloading) stateBeforeListFailure_.compare_exchange_strong(none, state);
    StorageFailed(error.PersonText());
}

void TDownTask::listWritten() {
    const uint8_t before = stateBeforeListFailure_.exchange(kNoStateBefore);
    if (before == kNoStateBefore || state_ != tsFailed) return;
    // Started again as a person's start would (data the disk refused is fetched again); it takes a
    // slot or waits for one, and the reason goes.
    Start();
}

bool TDownTask::saveIndex(TReplaceBatch* batch) {
    // One save at a time, and none once the task's files are being removed: a save under way when the
    // removal came would put its index back after the removal deleted it.
    std::lock_guard saving(indexSaveLock_);
    if (indexClosed_) return true;
    // What the cache still holds goes to disk first, so the saved index counts it.
    {
        std::shared_lock cacheGuard(cacheLock_);
        if (cache_) cache_->Flush(-1);
    }
    // A batched save is put in place later, by the list writer: the task stays alive until then.
    return batch ? fm_->SaveIndex(batch, shared_from_this()) : fm_->SaveIndex();
}

void TDownTask::closeIndex(bool saveLast) {
    // A task nobody else knows yet (an add refused under the list lock) has no save under way.
    std::unique_lock saving(indexSaveLock_, std::try_to_lock);
    if (!saving.owns_lock()) {
        AssertMayWait("A wait for a task's index save");
        saving.lock();
    }
    // The data file is closed (its cache written out and synced) before this save. An index that was
    // refused or could not be read is never written over; one of the header alone has nothing to add.
    if (saveLast && !indexClosed_ && filesCreated_ && !indexRejected_ && !indexUnavailable_ &&
        fm_->Layout().Segments > 0)
        fm_->SaveIndex();
    indexClosed_ = true;
}

}  // namespace sorrel
