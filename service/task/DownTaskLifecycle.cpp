// Creation, loading, start, stop, removal and destruction of a download task, and the hooks its
// storage calls.
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "common/ResolveUrlClass.h"
#include "common/TaskIndexFile.h"
#include "platform/DateTime.h"
#include "platform/DebugLog.h"
#include "platform/Tick.h"
#include "service/storage/DataStream.h"
#include "service/storage/DiskCacheClass.h"
#include "service/task/DownTask.h"

namespace sorrel {

namespace {

bool emptyFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

const char* const kTooLongToSaveText = "文件路径或下载地址过长，无法保存任务";
const char* const kIndexRejectedText = "任务索引文件已损坏";

}  // namespace

std::shared_ptr<TDownTask> TDownTask::Create(TDownTaskHost& host, const std::string& keyText,
                                             const TDownTaskParam& param, std::string* error) {
    if (!TaskIndexFieldsFit(TaskIndexHeaderOf(param)) || param.IndexFileName.size() > 4096) {
        if (error) *error = kTooLongToSaveText;
        return nullptr;
    }
    return std::shared_ptr<TDownTask>(new TDownTask(host, keyText, param));
}

TDownTask::TDownTask(TDownTaskHost& host, const std::string& keyText, const TDownTaskParam& param)
    : host_(host), tick_(GetTickCount), keyText_(keyText) {
    const uint32_t now = tick();
    lastDataTick_ = now;
    lastSaveTick_ = now;
    blockLimit_ = param.TaskMaxSpeed > 0 ? param.TaskMaxSpeed : INT32_MAX;
    serverLimit_ = 0;
    RefillBudgets();

    fm_ = std::make_unique<TFileManager>(this, host.HashPool());
    fm_->Param = TaskIndexHeaderOf(param);
    fm_->IndexFileName = param.IndexFileName;
    fm_->StopFlag = host.StopFlag();
    fm_->CompareHash = host.SegmentHashSwitch();
    fm_->RangeSupported = 1;

    SHA1OfText(keyText_, keyHash_);
    fileNames_.Names.push_back({param.FileName, 1});
    fileNames_.BestVotes = 1;

    maxServerWorkers_ = kMaxServerWorkers;
    createTime_ = Now();
    ResetSourceSearch();
}

TDownTask::~TDownTask() {
    // Freeing a task joins its threads, waits for its finish and syncs its file.
    AssertMayWait("A task freed");
    destroying_ = true;
    Move(TTaskEvent::Remove);
    wakeThrottled();
    std::unique_ptr<TThreadEvent> finish;
    {
        TCollected collected(*this);
        {
            std::lock_guard guard(lock_);
            collectSources(collected, true, true, true);
            peerSources_.ClearCandidates();
            pendingInfos_.clear();
            finish = std::move(finishThread_);
        }
    }
    if (finish) finish->WaitFor();
    // Closing the file writes the cache out through this task and its storage, both still whole here.
    fm_->CloseDataFile();
    fm_.reset();
}

void TDownTask::collectSources(TCollected& out, bool resolvers, bool servers, bool peers) {
    if (resolvers) {
        for (auto& r : resolvers_)
            out.resolvers.push_back(std::move(r));
        resolvers_.clear();
    }
    if (servers) {
        for (auto& s : servers_)
            out.servers.push_back(std::move(s));
        servers_.clear();
        pendingInfos_.clear();
    }
    if (peers) peerSources_.TakeAll(out.peers);
    wakeThrottled();
}

void TDownTask::wakeThrottled() {
    // Taken so a throttled worker cannot miss the wake between its check and its wait.
    { std::lock_guard guard(throttleLock_); }
    throttleWake_.notify_all();
}

void TDownTask::Start() {
    {
        std::lock_guard guard(lock_);
        wholeReads_ = 0;
    }
    Restart();
}

void TDownTask::Restart() {
    if (indexRejected_) return;
    // Its folder was missing at start (a disk not mounted yet): once the index is there again the task
    // is read from it, and goes on as any task read at start.
    if (indexUnavailable_ && !readIndexAgain(true)) return;
    startOverIfDue();
    std::lock_guard guard(lock_);
    const uint8_t state = state_;
    if (state == tsFailed && filesCreated_) resetSegmentsNotOnDisk();
    waitingUntil_ = 0;  // a person's start asks the source at once
    // A task whose data is still being checked waits for the check's end.
    if (!checkPending_.load() && host_.RunningCount() < host_.MaxDownTaskCount()) {
        if (state == tsVerifying || state == tsFinished) return;
        if (state != tsDownloading) Move(TTaskEvent::Start);
        complete_ = false;
        ResetSourceSearch();
        fm_->ForEachSegment([](TSegment& s) {
            if (s.State == TFileManager::kSegmentAssigned) {
                s.State = TFileManager::kSegmentFree;
                s.ServerStarted = 0;
            }
        });
        fm_->SetFreeSegmentStart(0);
    } else if (state == tsStopped || state == tsFailed) {
        Move(TTaskEvent::StartQueued);
        ResetSourceSearch();
    }
}

TDownTask::TTakenThreads TDownTask::BeginStop() {
    const uint8_t state = state_;
    // A finished task keeps its state: its list line and index are gone and must not come back.
    if (state == tsStopped || state == tsFinished || state == kRemovedState) return nullptr;
    TTakenThreads threads = takeThreads(TTaskEvent::Stop);
    restartBudget_ = kRestartBudget;
    return threads;
}

TDownTask::TTakenThreads TDownTask::TakeThreads() {
    return takeThreads(TTaskEvent::Remove);
}

TDownTask::TTakenThreads TDownTask::takeThreads(TTaskEvent event) {
    auto threads = std::make_shared<TCollected>(*this);
    {
        // The move and the taking out under one hold: a block or range worker that holds the lock
        // came before the stop, and one that takes it after finds the task stopped and its sources gone.
        std::lock_guard guard(lock_);
        Move(event);
        collectSources(*threads, true, true, true);
    }
    threads->Signal();
    return threads;
}

void TDownTask::SettleStop(TTakenThreads threads) {
    threads.reset();
    // The index says what is on disk once the workers are gone; a save that fails leaves the task
    // stopped with the reason, not failed (the person stopped it: the table keeps a stop).
    UpdateTaskList(false, false);
}

bool TDownTask::Stop() {
    TTakenThreads threads = BeginStop();
    if (!threads) return false;
    SettleStop(std::move(threads));
    return true;
}

void TDownTask::Remove(bool deleteFiles) {
    Move(TTaskEvent::Remove);
    {
        TCollected collected(*this);
        std::lock_guard guard(lock_);
        collectSources(collected, false, true, true);
    }
    // The data file closes (its cache written out) and the line goes without the task's lock: commands
    // that read the task must not wait for the disk.
    fm_->CloseDataFile();
    std::string temp;
    std::string index;
    {
        std::lock_guard guard(lock_);
        temp = fm_->Param.TempFileName;
        index = fm_->IndexFileName;
    }
    // A save under way (a range worker's, a stop's) ends first, and none follows: the index the removal
    // leaves, or deletes, is the last one, and it says what is on disk. A stop's own save may not have
    // come yet (its settling can be queued after this removal), and a running task has data since its
    // last save: a kill before the line's removal is on disk brings the task back from this index, and
    // files the person keeps keep their progress.
    closeIndex(true);
    // A task that has not made its data file (waiting, or its size not known) holds at its temporary
    // path only its name's claim, empty: nothing of it is the person's to keep, and it goes at once.
    // A kill before the line's removal brings the task back, and it claims its name again.
    // Under the task's lock: a creation of the data file under way finishes first.
    bool claimGone = false;
    {
        std::lock_guard guard(lock_);
        claimGone = !filesCreated_.load() && host_.MadeFile(temp) && emptyFile(temp) && RemovePath(temp);
    }
    if (claimGone) host_.ReleasedFiles({temp});
    // Files the person keeps are theirs from now on: no start-up sweep takes them.
    if (!deleteFiles) host_.ReleasedFiles({temp, index});
    // The data goes with the index once the line's removal is on disk: a kill before that leaves the
    // task whole, one after leaves files only the ledger's sweep takes.
    // A task that has not made its data file deletes only the file it made there before: another's
    // file at its path stays.
    const bool ownData = deleteFiles && (filesCreated_.load() || host_.MadeFile(temp));
    UpdateTaskList(true, deleteFiles, {}, ownData ? temp : std::string());
}

void TDownTask::SizeChanged(int64_t size) {
    std::lock_guard guard(lock_);
    sizeChangedLocked(size);
}

void TDownTask::sizeChangedLocked(int64_t size) {
    if (state_ == tsVerifying || state_ == tsFinished || state_ == tsStopped || size <= 0 ||
        size == fm_->Param.FileSize)
        return;
    OutputDebugString("[Sorrel] The file changed on the server: " + std::to_string(fm_->Param.FileSize) +
                      " bytes, " + std::to_string(size) + " now: " + fm_->Param.MainUrl);
    startOverDue_ = true;
    Move(TTaskEvent::Fail);
    setError(kSizeChangedText);
}

void TDownTask::startOverIfDue() {
    if (!startOverDue_.load() || !filesCreated_.load()) return;
    {
        TCollected collected(*this);
        std::lock_guard guard(lock_);
        if (state_ == tsVerifying || state_ == tsFinished) return;
        collectSources(collected, true, true, true);
    }
    fm_->CloseDataFile();
    std::lock_guard guard(lock_);
    if (!startOverDue_.exchange(false)) return;
    TTaskIndexHeader& p = fm_->Param;
    // The data file stays the task's own (the ledger holds it) and is made again in place with the
    // new size; the content hash and versions named the old file.
    p.BrenmoorHash = TSHA1Digest{};
    p.TaskType = 1;
    versions_.clear();
    p.KeptText1084.clear();
    doneBytes_ = 0;
    complete_ = false;
    filesCreated_ = false;
}

void TDownTask::DeleteWhileVerifying(bool deleteFiles) {
    deleteFilesAfterVerifying_ = deleteFiles;
    deletedWhileVerifying_ = true;
    finishDone_ = true;
}

bool TDownTask::readIndexAgain(bool startFlag) {
    std::lock_guard reload(reloadLock_);
    if (!indexUnavailable_.load()) return true;
    std::string index;
    {
        std::lock_guard guard(lock_);
        index = fm_->IndexFileName;
    }
    struct stat st {};
    if (::lstat(index.c_str(), &st) != 0 || !LoadIndex(startFlag)) return false;
    indexUnavailable_ = false;
    return true;
}

bool TDownTask::ReturnIfIndexBack(bool startFlag) {
    if (!indexUnavailable_.load()) return false;
    const bool stoppedMeanwhile = state_ == tsStopped;
    if (!readIndexAgain(startFlag && !stoppedMeanwhile)) return false;
    // The missing folder's reason goes with it; a damaged index keeps its own.
    if (!indexRejected_.load()) setError("");
    return true;
}

void TDownTask::MarkIndexUnavailable() {
    std::lock_guard guard(lock_);
    const std::string index = fm_->IndexFileName;
    // Named after its index until the index can be read.
    std::string dest = index;
    if (dest.size() > 4 && dest.compare(dest.size() - 4, 4, ".sdd") == 0) dest.resize(dest.size() - 4);
    fm_->Param.DestFileName = dest;
    fm_->Param.FileName = dest.substr(dest.find_last_of('/') + 1);
    indexUnavailable_ = true;
    Move(TTaskEvent::Fail);
    setError(kFolderMissingText);
}

bool TDownTask::LoadIndex(bool startFlag, bool deferCheck) {
    // A previous-version index is converted outside the task's lock (a failure leaves it for the load
    // to refuse with its reason).
    fm_->ConvertPreviousIndex();
    bool finishedOnDisk = false;
    const bool loaded = loadIndexLocked(startFlag, deferCheck, finishedOnDisk);
    if (finishedOnDisk) {
        // The finish was cut short after the move: the record is made now, and the index and line go,
        // without the task's lock (the history and the list file wait for the disk).
        host_.DownFinish(*this);
        UpdateTaskList(true, true);
        finishDone_ = true;
    }
    return loaded;
}

bool TDownTask::loadIndexLocked(bool startFlag, bool deferCheck, bool& finishedOnDisk) {
    std::lock_guard guard(lock_);
    fileNames_.Settled = true;
    int64_t blocks = 0;
    int64_t dataFileSize = -2;
    if (!fm_->LoadIndex(blocks, dataFileSize)) {
        if (dataFileSize == -2) return false;
        // Kept in the list so nothing is lost, but it cannot run.
        indexRejected_ = true;
        Move(TTaskEvent::Fail);
        setError(kIndexRejectedText);
        return true;
    }
    if (fm_->HeaderOnly()) {
        // Saved before its size was known: it starts over from its address, folder and name.
        fileNames_.Settled = false;
        fileNames_.Names.assign(1, {fm_->Param.FileName, 1});
        Move(loadedEvent(startFlag));
        return true;
    }
    filesCreated_ = true;
    takeKeptVersionLocked();
    if (fm_->FinishedOnDisk()) {
        complete_ = true;
        doneBytes_ = fm_->Param.FileSize;
        Move(TTaskEvent::Finish);
        finishedOnDisk = true;
        return true;
    }
    // Changed while the service was stopped, its data is checked as after an unclean stop.
    if (host_.RecheckAfterUncleanStop() || fm_->DataChangedWhileAway()) {
        fm_->RecheckDue();
        if (deferCheck)
            checkPending_ = true;
        else if (fm_->RecheckSegments(fm_->DataChangedWhileAway()) > 0)
            blocks = fm_->ReceivedBlocks();
    }
    attachWriteCache();
    bytesThisRun_ = 0;
    peerBytes_ = netDiskBytes_ = otherBytes_ = 0;
    startTick_ = 0;
    averageSpeed_ = 0;
    remainingSeconds_ = 0;
    // The last block may be shorter than a whole block.
    const TFileLayout& layout = fm_->Layout();
    int64_t done = blocks * kBlockSize;
    if (blocks > 0 && fm_->BlockState(layout.Blocks - 1) == TFileManager::kBlockReceived)
        done -= int64_t(layout.Blocks) * kBlockSize - layout.FileSize;
    doneBytes_ = done;
    if (dataFileSize < done) ResetProgress();

    Move(loadedEvent(startFlag));
    if (fm_->DataFileOpen() && host_.SegmentHashSwitch()) RequestSegmentHashes();
    return true;
}

void TDownTask::CheckAfterLoad() {
    if (!checkPending_.load()) return;
    // Nothing fetches into the task meanwhile (it is held from starting), and the segments are read
    // under the task's lock a segment at a time: commands that read the task do not wait for the disk.
    fm_->RecheckSegments(fm_->DataChangedWhileAway());
    // Saved, so the file as checked is recorded as the service's own: a task left idle is not checked
    // again at each later start.
    saveIndex();
    checkPending_ = false;
}

void TDownTask::ResetProgress() {
    std::lock_guard guard(lock_);
    fm_->ResetAllSegments();
    doneBytes_ = 0;
}

void TDownTask::ResetSourceSearch() {
    std::lock_guard guard(lock_);
    lookups_.Reset();
    resolveStarted_ = false;
    lastResolveTick_ = 0;
    lastWorkerStart_ = 0;
    resolving_ = false;
    // A start asks the servers that refused again (a source without ranges is read anew only by a
    // person's start: Start).
    refused_.clear();
    setError("");
    setFailReason("");
}

void TDownTask::setError(const std::string& text) {
    std::lock_guard guard(textLock_);
    errorText_ = text;
}

std::string TDownTask::ErrorText() const {
    std::lock_guard guard(textLock_);
    return errorText_;
}

void TDownTask::setFailReason(const std::string& text) {
    std::lock_guard guard(textLock_);
    failReason_ = text;
}

std::string TDownTask::FailReason() const {
    std::lock_guard guard(textLock_);
    return failReason_;
}

bool TDownTask::Move(TTaskEvent event) {
    std::lock_guard guard(lock_);
    return applyMove(event);
}

bool TDownTask::applyMove(TTaskEvent event) {
    uint8_t current = state_.load();
    for (;;) {
        const std::optional<uint8_t> next = TaskStateAfter(current, event);
        if (!next) return false;
        if (*next == current || state_.compare_exchange_weak(current, *next)) return true;
    }
}

TTaskEvent TDownTask::loadedEvent(bool startFlag) const {
    if (!startFlag && fm_->Param.DownType != 1) return TTaskEvent::Stop;
    if (checkPending_.load()) return TTaskEvent::StartQueued;
    return host_.RunningCount() < host_.MaxDownTaskCount() ? TTaskEvent::Start : TTaskEvent::StartQueued;
}

bool TDownTask::UsesWriteCache() {
    return host_.WriteCacheRegistry() != nullptr;
}

void TDownTask::attachWriteCache() {
    TWriteCacheMsg* registry = host_.WriteCacheRegistry();
    if (!registry || !fm_->DataFileOpen()) return;
    std::unique_lock guard(cacheLock_);
    if (cache_) return;
    cacheStream_ = fm_->DataStream();
    cache_ = registry->GetCache(cacheStream_, &fm_->DataLock(),
                                [this](TDataStream* stream, int64_t length, int64_t position) {
                                    MarkFlushedBlocks(stream, length, position);
                                });
    cache_->OnRunWritten = [this](int64_t position, const TDataNode* nodes, size_t count) {
        fm_->RunWritten(position, nodes, count);
    };
    // Runs on whichever thread flushed, perhaps under the registry's lock: no task lock here.
    cache_->OnWriteError = [this](int error) { StorageFailed(StorageFailureText(error)); };
}

void TDownTask::detachWriteCache() {
    FlushWriteCache();
}

bool TDownTask::FlushSegment(int32_t segment) {
    std::shared_lock guard(cacheLock_);
    return !cache_ || cache_->Flush(segment);
}

bool TDownTask::FlushWriteCache() {
    std::unique_lock guard(cacheLock_);
    if (!cache_) return true;
    TWriteCacheMsg* registry = host_.WriteCacheRegistry();
    const bool written = registry ? registry->RemoveCache(cacheStream_) : cache_->Flush(-1);
    cache_ = nullptr;
    cacheStream_ = nullptr;
    return written;
}

void TDownTask::StorageFailed(const std::string& text) {
    // The first cause stays: a full disk also makes the checks after it fail. A stopped task stays
    // stopped, with the reason. Reported perhaps under the write cache's or the data file's lock,
    // which come after the task's: the move is made without it.
    const bool first = state_.load() != tsFailed || ErrorText().empty();
    applyMove(TTaskEvent::Fail);
    if (first && !text.empty()) setError(text);
    wakeThrottled();
}

void TDownTask::SegmentReset(int64_t doneBytes) {
    // A verifying task is decided by its finish step; stopped, finished and failed tasks stay so.
    const uint8_t state = state_;
    // A task held for its check after loading stays waiting: the check does not start it.
    if (state <= tsConnecting && !checkPending_.load()) Move(TTaskEvent::Seek);
    complete_ = false;
    doneBytes_ = doneBytes;
}

TDownTaskParam TDownTask::Record() const {
    std::lock_guard guard(lock_);
    TDownTaskParam param;
    ApplyTaskIndexHeader(fm_->Param, param);
    param.IndexFileName = fm_->IndexFileName;
    param.RangeSupported = fm_->RangeSupported;
    return param;
}

TDownSpeedInfos TDownTask::SpeedInfos() const {
    std::lock_guard guard(lock_);
    return speeds_;
}

size_t TDownTask::ServerSourceCount() const {
    std::lock_guard guard(lock_);
    return servers_.size();
}

size_t TDownTask::PendingInfoCount() const {
    std::lock_guard guard(lock_);
    return pendingInfos_.size();
}

std::vector<TP2SSourceInfo> TDownTask::PendingInfos() const {
    std::lock_guard guard(lock_);
    return pendingInfos_;
}

size_t TDownTask::ResolverCount() const {
    std::lock_guard guard(lock_);
    return resolvers_.size();
}

}  // namespace sorrel
