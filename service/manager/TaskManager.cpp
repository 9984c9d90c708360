// Properties, activation, the events the service answers, the members tasks call as their host, and
// the lookups of the download and upload lists.
#include "service/manager/TaskManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/UrlLinkClass.h"
#include "common/WorkerGuard.h"
#include "platform/AtomicFile.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/manager/FTPThread.h"
#include "service/peers/PeerMessages.h"

namespace sorrel {

namespace {

// Worker threads of the "segment hash" job pool that HashPool hands to tasks.
constexpr int kHashThreads = 2;

}  // namespace

// Each queue holds fixed entries of kQueueEntryBytes. The receive queue has room for 1024 raw
// datagrams and the send queue for 512, so at most 1024 × 1088 = 1,114,112 bytes wait on the
// receive side.
TTaskManager::TTaskManager()
    : receiveQueue_(kQueueEntryBytes, kReceiveEntries),
      sendQueue_(kQueueEntryBytes, kSendEntries),
      hashPool_(kHashThreads, "segment hash") {}

TTaskManager::~TTaskManager() {
    // For an active manager this runs the whole deactivation: the scheduler is joined and every
    // task and upload is freed. For an inactive one it returns at its equality check.
    SetActive(false);
    // Tasks read from nothing once inactive, but a manager that never became active may hold some.
    freeAllTasks();
}

// ---- Properties.

void TTaskManager::SetMaxDownTaskCount(int32_t value) {
    // For example, 25 becomes kRunningLimitCap (10).
    maxDownTaskCount_ = std::min(value, kRunningLimitCap);
    if (RunningCount() <= maxDownTaskCount_) return;
    // The stops below run on copies taken out of the list, so no task lock is waited for under the
    // list lock.
    std::vector<std::shared_ptr<TDownTask>> tasks = listedTasks();
    // Walks from the end, so the tasks nearest the bottom stop first. RunningCount is read again
    // on each pass because each stop lowers it. With 5 running and a new limit of 3, the last two
    // eligible tasks stop.
    for (auto it = tasks.rbegin(); it != tasks.rend() && RunningCount() > maxDownTaskCount_; ++it) {
        TDownTask& task = **it;
        const uint8_t state = task.State();
        // Verifying tasks count in RunningCount but are never stopped here. If only they remain
        // over the limit, the loop ends at rend.
        if (state != tsInit && state != tsConnecting && state != tsDownloading) continue;
        TDownTask::TTakenThreads threads;
        RunGuarded("TTaskManager.SetMaxDownTaskCount", [&] { threads = task.BeginStop(); });
        // Marks the task as waiting even when BeginStop raised, so the scheduler may start it
        // again once a slot is free.
        task.Move(TTaskEvent::StartQueued);
        // The joins and saves go to the settler; an empty threads value leaves nothing to settle.
        if (threads) settleStop(*it, std::move(threads));
    }
    // Parked rather than dropped, so the last reference to a task the list let go meanwhile is not
    // released on this thread.
    parkReferences(tasks);
}

void TTaskManager::SetMaxDownBandwide(int32_t value) {
    // 0 stands for unlimited, so -3 becomes 0.
    maxDownBandwide_ = value < 0 ? 0 : value;
}

void TTaskManager::SetMaxUpBandwide(int32_t value) {
    // Traced: 3 → 10, 0 or -5 → 0, 500 → 500.
    maxUpBandwide_ = value <= 0 ? 0 : std::max(value, 10);
    // The per-peer default follows the upload limit, so it is applied again.
    applyPeerBlockRate();
}

void TTaskManager::SetPeerBlocksPerSecond(int32_t value) {
    peerBlocksPerSecond_ = value < 0 ? 0 : value;
    applyPeerBlockRate();
}

void TTaskManager::applyPeerBlockRate() {
    const int32_t own = peerBlocksPerSecond_.load();
    const int32_t whole = maxUpBandwide_.load();
    // By default one peer may take the whole upload limit: an honest downloader is never held below it.
    serveLimits_.SetBlocksPerSecond(own > 0 ? own : (whole == INT32_MAX ? 0 : whole));
}

std::string TTaskManager::DownListFileName() {
    std::lock_guard guard(textLock_);
    return downListFileName_;
}

void TTaskManager::SetDownListFileName(const std::string& path) {
    std::lock_guard guard(textLock_);
    downListFileName_ = path;
}

std::string TTaskManager::UrlProtocolHead() {
    std::lock_guard guard(textLock_);
    return urlProtocolHead_;
}

void TTaskManager::SetUrlProtocolHead(const std::string& head) {
    std::lock_guard guard(textLock_);
    urlProtocolHead_ = head;
}

std::string TTaskManager::TempFileDirectory() const {
    std::lock_guard guard(textLock_);
    return tempFileDirectory_;
}

void TTaskManager::SetTempFileDirectory(const std::string& path) {
    // The folder is made before textLock_ is taken, so no disk work runs under that leaf lock. The
    // error_code overload never throws, and the path is stored whatever it reports.
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
    }
    std::lock_guard guard(textLock_);
    tempFileDirectory_ = path;
}

TGetProxyEvent TTaskManager::GetProxyEvent() {
    std::lock_guard guard(textLock_);
    return getProxy_;
}

void TTaskManager::SetGetProxyEvent(TGetProxyEvent event) {
    std::lock_guard guard(textLock_);
    getProxy_ = std::move(event);
}

void TTaskManager::SetSessionIdentity(const TSessionIdentity& identity, uint32_t sessionValue) {
    std::lock_guard guard(identityLock_);
    // Both are set under one hold, so LookupIdentity never pairs one session's identity with
    // another's value.
    identity_ = identity;
    sessionValue_ = sessionValue;
}

TSessionIdentity TTaskManager::SessionIdentity() const {
    std::lock_guard guard(identityLock_);
    return identity_;
}

uint32_t TTaskManager::SessionValue() const {
    std::lock_guard guard(identityLock_);
    return sessionValue_;
}

// ---- Activation.

void TTaskManager::SetActive(bool active) {
    // activeLock_ lets one change run at a time. A call that asks for the current state returns at
    // once.
    std::lock_guard activeGuard(activeLock_);
    if (active == active_.load()) return;
    // For "/data/DownTask.lst" the marker is "/data/DownTask.lst.running". Without a list file
    // name, no marker is kept.
    const std::string marker = DownListFileName().empty() ? std::string() : DownListFileName() + ".running";
    if (active) {
        writeCache_.SetEnabled(true);
        active_ = true;
        // A marker that outlived the last run says it did not end cleanly.
        if (!marker.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(marker).parent_path(), ec);
            struct stat st {};
            // lstat succeeds for any entry at that path, a symbolic link included. uncleanStop_ is
            // set before LoadTaskList, so tasks read from the list see it through
            // RecheckAfterUncleanStop.
            uncleanStop_ = ::lstat(marker.c_str(), &st) == 0;
            // Leaves an empty marker, which only a completed deactivation removes.
            ReplaceFileAtomically(marker, std::string_view());
        }
        // The scheduler is made and started last, after the list is read and the budgets are set,
        // so its first step sees both.
        LoadTaskList();
        ResetBandwidthBudgets();
        scheduler_ = std::make_unique<TFTPThread>(*this);
        scheduler_->Start();
        return;
    }
    // Wrapped so an exception is logged and the flush, marker removal and join below still run.
    // Draining the settler waits for the joins and saves that the stops queued.
    runReported("TFTPManager.Free", [&] {
        writeCache_.SetEnabled(false);
        ClearFinishedTasks();
        StopAllTasks();
        settler_.Drain();
    });
    // Every line the stops changed is on disk before the service goes on to end.
    listWriter_.Flush();
    // Removed only after the flush, so a run that dies before this point is seen as unclean at the
    // next activation.
    if (!marker.empty()) ::unlink(marker.c_str());
    // Joined without the list lock: a step in progress needs it to end.
    if (scheduler_) {
        scheduler_->Terminate();
        scheduler_->WaitFor();
        scheduler_.reset();
    }
    // Cleared only once the scheduler has ended.
    active_ = false;
    runReported("TFTPManager.Free", [&] { freeAllTasks(); });
}

void TTaskManager::freeAllTasks() {
    std::vector<std::shared_ptr<TDownTask>> freed;
    {
        auto guard = LockTaskList();
        // Entries come off the back, so none shift. OnDeleteDownTask fires for each before its
        // entry goes.
        while (!tasks_.empty()) {
            auto it = tasks_.end() - 1;
            fireDeleteDownTask(*it->Task);
            eraseEntry(it, freed);
        }
    }
    // Out of the list, every task is stopped (under its lock alone) first, so their threads end side by
    // side; then each is settled and freed with no lock held: their threads are joined here.
    std::vector<TDownTask::TTakenThreads> stopping;
    // Complete tasks are skipped; their stops begin together before any is settled.
    for (const std::shared_ptr<TDownTask>& task : freed)
        if (!task->Complete())
            RunGuarded("TTaskManager.FreeAllTasks", [&] { stopping.push_back(task->BeginStop()); });
    for (TDownTask::TTakenThreads& threads : stopping)
        if (threads) {
            TDownTask& task = threads->task;
            RunGuarded("TTaskManager.FreeAllTasks", [&] { task.SettleStop(std::move(threads)); });
        }
    // Jobs still queued hold task references and may touch the list writer, so they end before the
    // tasks are released.
    settler_.Drain();
    // Listener threads let go of the tasks before they are freed here.
    routes_.DrainRetired(std::chrono::seconds(10));
    releaseParked();
    // The last references go here with no lock held, so the tasks' destructors may wait freely.
    freed.clear();
    // Taken only after the download side is released.
    auto uploadGuard = LockUploadList();
    while (!uploads_.empty()) {
        std::unique_ptr<TUpTask> upload = std::move(uploads_.back());
        uploads_.pop_back();
        // Null slots are skipped.
        if (!upload) continue;
        // The peer is told first, then OnDeleteUpTask fires. The upload is freed when the loop
        // body ends.
        sendUploadClosed(*upload);
        if (OnDeleteUpTask) RunGuarded("TTaskManager.FreeAllTasks", [&] { OnDeleteUpTask(*this, *upload); });
    }
}

void TTaskManager::sendUploadClosed(TUpTask& upload) {
    TQueryFileReply reply;
    reply.Hash = upload.ContentHash;
    reply.FileSize = upload.FileSize;
    reply.UserId = SessionIdentity().UserId;
    reply.DownType = upload.Kind;
    reply.State = qsUploadClosed;
    const TBytes bytes = EncodeQueryFileReply(reply);
    // A framed message, outside the upload budget.
    SendMessage(upload.PeerIp.load(), upload.PeerPort.load(), bytes.data(), int32_t(bytes.size()));
}

bool TTaskManager::runReported(const char* where, const std::function<void()>& work) {
    return RunGuarded(where, work,
                      [&](const TCaughtException& e) { ReportException(where, e.ClassName, e.Message); });
}

void TTaskManager::ReportException(const char* where, const std::string& className,
                                   const std::string& message) {
    if (!OnLogInfoOutput) return;
    // Traced: where "TFTPManager.Free", class "E", message "m" give "TFTPManager.Free" raised
    // exception class [E] with message "m", with the quotes around where and message. The handler
    // runs guarded, so a report never raises.
    const std::string text = std::string("\"") + where + "\" raised exception class [" + className +
                             "] with message \"" + message + "\"";
    RunGuarded("TTaskManager.OnLogInfoOutput", [&] { OnLogInfoOutput(*this, text); });
}

bool TTaskManager::FlushTaskList() {
    // Waits for the latest ticket, which covers every change queued before this call.
    return listWriter_.Wait(listWriter_.LastTicket());
}

bool TTaskManager::WaitSettled() {
    // Drained first because settler jobs queue list changes; the flush then covers them too.
    settler_.Drain();
    return FlushTaskList();
}

void TTaskManager::settleStop(std::shared_ptr<TDownTask> task, TDownTask::TTakenThreads threads) {
    const TDownTask* key = task.get();
    {
        std::lock_guard guard(stopsLock_);
        // Keyed by address only, and only while a job for that task is queued and has not taken
        // its threads.
        std::vector<TDownTask::TTakenThreads>& queued = stopsQueued_[key];
        queued.push_back(std::move(threads));
        // The job already queued for this task settles these threads too.
        if (queued.size() > 1) return;
    }
    // The job holds the task by shared_ptr, so it lives until the job ends even if the list drops
    // it.
    settler_.Post(key, [this, key, task = std::move(task)]() mutable {
        std::vector<TDownTask::TTakenThreads> taken;
        {
            std::lock_guard guard(stopsLock_);
            // Erasing the key means a stop that arrives while this job runs posts a new job. The
            // settler runs that job after this one.
            taken = std::move(stopsQueued_[key]);
            stopsQueued_.erase(key);
        }
        RunGuarded("TTaskManager.StopDownTask", [&] {
            // The earlier stops' threads are joined here; the last stop saves the index once.
            TDownTask::TTakenThreads last = std::move(taken.back());
            // For three stops queued before the job ran, the first two values are destroyed here
            // and only the third is settled.
            taken.clear();
            task->SettleStop(std::move(last));
        });
        settled();
    });
}

void TTaskManager::settled() {
    // Only a weak_ptr to alive_ is captured; this is touched only when it still locks.
    mainQueue_->Post([alive = std::weak_ptr<bool>(alive_), this] {
        // The main thread is the one that frees the manager: alive here means alive throughout.
        if (alive.lock()) schedulerWake_.Wake();
    });
}

// ---- Host members.

std::unique_ptr<TServerWorker> TTaskManager::NewServerWorker(TDownTask& task, const TP2SDownSource& source) {
    // Tests set workerFactory_; otherwise the host's default range worker is made.
    return workerFactory_ ? workerFactory_(task, source) : TDownTaskHost::NewServerWorker(task, source);
}

std::string TTaskManager::TlsCaFile() {
    std::lock_guard guard(textLock_);
    return tlsCaFile_;
}

void TTaskManager::SetTlsCaFile(const std::string& path) {
    std::lock_guard guard(textLock_);
    tlsCaFile_ = path;
}

bool TTaskManager::SendServerLookup(int32_t group, uint32_t keySum, const std::vector<uint8_t>& message,
                                    TLookupServer& sentTo) {
    // False without a handler or with nothing to send.
    if (!OnGetCmdAddr || message.empty()) return false;
    uint32_t ip = 0;
    uint16_t port = 0;
    bool known = false;
    // group is narrowed to 16 bits. An exception in the handler leaves known false.
    RunGuarded("TTaskManager.OnGetCmdAddr",
               [&] { known = OnGetCmdAddr(*this, keySum, uint16_t(group), ip, port); });
    // A zero address or port counts as unknown.
    if (!known || ip == 0 || port == 0) return false;
    // Set before the send, so the caller learns the server even when SendMessage returns false.
    sentTo = TLookupServer{ip, port};
    return SendMessage(ip, port, message.data(), int32_t(message.size()));
}

TLookupIdentity TTaskManager::LookupIdentity() {
    std::lock_guard guard(identityLock_);
    // One hold, so all six fields come from the same identity and session value.
    return TLookupIdentity{identity_.UserId,    identity_.NatType,     sessionValue_,
                           identity_.OutsideIp, identity_.OutsidePort, identity_.ClientVersion};
}

void TTaskManager::DownFinish(TDownTask& task) {
    if (OnDownFinish) RunGuarded("TTaskManager.OnDownFinish", [&] { OnDownFinish(*this, task); });
}

void TTaskManager::ResolvePickCodeError(TDownTask& task) {
    if (OnResolvePickCodeError)
        RunGuarded("TTaskManager.OnResolvePickCodeError", [&] { OnResolvePickCodeError(*this, task); });
}

bool TTaskManager::UpBTSource(const TSHA1Digest& contentHash) {
    bool taken = false;
    if (OnUpBTSource)
        RunGuarded("TTaskManager.OnUpBTSource", [&] { taken = OnUpBTSource(*this, contentHash); });
    return taken;
}

void TTaskManager::DeleteTempFile(const std::string& path) {
    if (OnDeleteTempFile) RunGuarded("TTaskManager.OnDeleteTempFile", [&] { OnDeleteTempFile(*this, path); });
}

void TTaskManager::fireDeleteDownTask(TDownTask& task) {
    if (OnDeleteDownTask) RunGuarded("TTaskManager.OnDeleteDownTask", [&] { OnDeleteDownTask(*this, task); });
}

bool TTaskManager::DestinationInUse(const TDownTask& task, const std::string& path) {
    // An empty selfUrl makes pathInUse read the task's own source address.
    return pathInUse(&task, {}, path, false);
}

bool TTaskManager::IndexPathInUse(const TDownTask& task, const std::string& path) {
    return pathInUse(&task, {}, path, true);
}

TTaskManager::TTaskPaths TTaskManager::pathsOf(TDownTask& task, bool wait) {
    TTaskPaths paths;
    // Adapts the task's lock to std::unique_lock. Without wait, a busy lock yields empty paths
    // rather than a wait.
    TTaskLock lock{task};
    std::unique_lock guard(lock, std::defer_lock);
    if (wait)
        guard.lock();
    else if (!guard.try_lock())
        return paths;
    const TFileManager& fm = task.Storage();
    paths.Destination = fm.Param.DestFileName;
    paths.Index = fm.IndexFileName;
    paths.Temp = fm.Param.TempFileName;
    paths.Url = fm.Param.MainUrl;
    paths.Hash = fm.Param.BrenmoorHash;
    paths.DownType = fm.Param.DownType;
    return paths;
}

TTaskManager::TTaskPaths TTaskManager::entryPaths(TTaskEntry& entry) {
    TDownTask& task = *entry.Task;
    TTaskLock lock{task};
    std::unique_lock guard(lock, std::try_to_lock);
    // Busy: the copy last stored under shapeLock_.
    if (!guard.owns_lock()) {
        std::lock_guard shape(shapeLock_);
        return entry.Paths;
    }
    TTaskPaths paths = pathsOf(task, true);
    // The cache is refreshed after the task's lock is let go, so shapeLock_ is never taken while
    // it is held.
    guard.unlock();
    std::lock_guard shape(shapeLock_);
    entry.Paths = paths;
    return paths;
}

TSHA1Digest TTaskManager::entryHash(TTaskEntry& entry) {
    TDownTask& task = *entry.Task;
    TTaskLock lock{task};
    // The same choice as entryPaths, but only the hash is read and the cache is not refreshed.
    if (std::unique_lock guard(lock, std::try_to_lock); guard.owns_lock())
        return task.Storage().Param.BrenmoorHash;
    std::lock_guard shape(shapeLock_);
    return entry.Paths.Hash;
}

bool TTaskManager::pathInUse(const TDownTask* self, const std::string& selfUrl, const std::string& path,
                             bool index) {
    // Asked by task threads that may hold their own lock: never waits for another task's lock or the
    // list lock. A task whose lock is busy answers with the paths it last showed the scheduler.
    std::vector<std::shared_ptr<TDownTask>> references;
    std::vector<TTaskPaths> cached;
    {
        // A snapshot of the other tasks and their cached paths, taken under the leaf lock alone.
        std::lock_guard guard(shapeLock_);
        references.reserve(tasks_.size());
        cached.reserve(tasks_.size());
        for (const TTaskEntry& e : tasks_)
            if (e.Task.get() != self) {
                references.push_back(e.Task);
                cached.push_back(e.Paths);
            }
    }
    if (BeforePathCheck) BeforePathCheck();
    std::string url = selfUrl;
    if (self && url.empty()) {
        TDownTask& me = const_cast<TDownTask&>(*self);
        url = pathsOf(me, false).Url;
    }
    // Addresses match without regard to ASCII case; paths below match exactly.
    const std::string lowerUrl = AsciiLower(url);
    bool inUse = false;
    for (size_t i = 0; i < references.size() && !inUse; ++i) {
        TTaskPaths paths = pathsOf(*references[i], false);
        // Both empty means its lock was busy, so the cached paths answer.
        if (paths.Destination.empty() && paths.Index.empty()) paths = cached[i];
        // A task of the same source may take the same names (it is the same download).
        if (!lowerUrl.empty() && AsciiLower(paths.Url) == lowerUrl) continue;
        // Stops at the first match. A task with Destination "/d/a.bin" and another address makes
        // "/d/a.bin" in use, but not "/d/A.bin".
        inUse = (index ? paths.Index : paths.Destination) == path;
    }
    // The list may have let go of a task meanwhile: its last reference may be one of these.
    parkReferences(references);
    return inUse;
}

void TTaskManager::parkReferences(std::vector<std::shared_ptr<TDownTask>>& references) {
    bool last = false;
    {
        std::lock_guard guard(parkedLock_);
        for (std::shared_ptr<TDownTask>& task : references) {
            // One parked reference a task is enough: dropping another copy here never frees it.
            if (std::any_of(parked_.begin(), parked_.end(), [&](const auto& p) { return p == task; })) {
                task.reset();
                continue;
            }
            // A count of 1 means only this vector holds the task, so the list has let it go.
            last = last || task.use_count() == 1;
            parked_.push_back(std::move(task));
        }
    }
    references.clear();
    // Woken outside parkedLock_, so its next step drops the parked copies soon.
    if (last) schedulerWake_.Wake();
}

void TTaskManager::releaseParked() {
    std::vector<std::shared_ptr<TDownTask>> released;
    {
        std::lock_guard guard(parkedLock_);
        // Swapped out under the leaf lock; released is destroyed when this function returns.
        released.swap(parked_);
    }
    // The tasks nothing else holds are freed here, on the caller's thread, after the leaf lock.
}

// ---- Lookups.

std::vector<TTaskManager::TTaskEntry>::iterator TTaskManager::findEntry(uint32_t handle) {
    // 0 names no task.
    if (handle == 0) return tasks_.end();
    return std::find_if(tasks_.begin(), tasks_.end(),
                        [&](const TTaskEntry& e) { return e.Handle == handle; });
}

std::vector<TTaskManager::TTaskEntry>::iterator TTaskManager::findEntry(const TDownTask* task) {
    return std::find_if(tasks_.begin(), tasks_.end(),
                        [&](const TTaskEntry& e) { return e.Task.get() == task; });
}

uint32_t TTaskManager::appendTask(std::shared_ptr<TDownTask> task, bool notifyOnDelete) {
    TOuterLockSection noTaskLockWaits;
    TTaskEntry entry;
    // Not listed yet, so nobody else knows the task: its lock is free, and of the plain rank until here.
    entry.Paths = pathsOf(*task, true);
    task->MarkListed();
    entry.Task = std::move(task);
    entry.NotifyOnDelete = notifyOnDelete;
    // Skips 0 when the counter wraps and any handle still listed. Traced: after 0xFFFFFFFF the
    // counter gives 0, which is skipped, then 1.
    do {
        entry.Handle = nextHandle_++;
    } while (entry.Handle == 0 || findEntry(entry.Handle) != tasks_.end());
    // shapeLock_ guards the push because pathInUse, RunningCount and TaskCount read tasks_ under
    // it alone.
    std::lock_guard guard(shapeLock_);
    tasks_.push_back(std::move(entry));
    // The scheduler rebuilds the block routes so listener threads can reach the new task.
    routesDirty_ = true;
    return tasks_.back().Handle;
}

void TTaskManager::eraseEntry(std::vector<TTaskEntry>::iterator it,
                              std::vector<std::shared_ptr<TDownTask>>& freed) {
    // Emptied under the shape lock: pathInUse and RunningCount read the entries under that lock alone
    // and must never see one without its task.
    std::lock_guard guard(shapeLock_);
    // No block goes to it from now on; a listener still handing one over keeps it alive meanwhile.
    routes_.Remove(it->Task.get());
    // Moved out, so the list never drops a task's last reference under its locks.
    freed.push_back(std::move(it->Task));
    tasks_.erase(it);
}

int32_t TTaskManager::TaskCount() {
    // The shape's leaf lock, not the list's: a count never waits behind an add, a delete or a move.
    std::lock_guard guard(shapeLock_);
    return int32_t(tasks_.size());
}

std::shared_ptr<TDownTask> TTaskManager::TaskByIndex(int32_t index) {
    auto guard = LockTaskList();
    if (index < 0 || index >= int32_t(tasks_.size())) return nullptr;
    return tasks_[size_t(index)].Task;
}

std::shared_ptr<TDownTask> TTaskManager::FindTask(uint32_t handle) {
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    return it == tasks_.end() ? nullptr : it->Task;
}

uint32_t TTaskManager::TaskHandle(const TDownTask& task) {
    auto guard = LockTaskList();
    auto it = findEntry(&task);
    return it == tasks_.end() ? 0 : it->Handle;
}

int32_t TTaskManager::TaskIndex(uint32_t handle) {
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    // The position in the list, from the iterator difference; -1 when the handle is absent.
    return it == tasks_.end() ? -1 : int32_t(it - tasks_.begin());
}

std::shared_ptr<TDownTask> TTaskManager::FindTaskByHash(const TSHA1Digest& contentHash) {
    auto guard = LockTaskList();
    // From the end, so among tasks of the same hash the latest in the list wins. entryHash never
    // waits for a task's lock.
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it)
        if (SHA1DigestEqual(entryHash(*it), contentHash)) return it->Task;
    return nullptr;
}

std::shared_ptr<TDownTask> TTaskManager::FindTaskByUrl(const std::string& url) {
    const std::string head = AsciiLower(UrlProtocolHead());
    if (!head.empty() && AsciiLower(url).rfind(head, 0) == 0) {
        const auto link = TBrenmoorLinkManager::ParseLink(url);
        TSHA1Digest hash{};
        // A link that does not parse, or has no hash or a bad one, gives null with no address
        // search.
        if (!link || link->HashText.empty() || !HexToSHA1Digest(link->HashText, hash)) return nullptr;
        // FindTaskByHash takes the list lock itself.
        return FindTaskByHash(hash);
    }
    const std::string lower = AsciiLower(url);
    auto guard = LockTaskList();
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it)
        if (AsciiLower(entryPaths(*it).Url) == lower) return it->Task;
    return nullptr;
}

int32_t TTaskManager::RunningCount() {
    // Read under the leaf lock alone, so SetMaxDownTaskCount and task threads can count without
    // the list lock.
    std::lock_guard guard(shapeLock_);
    int32_t count = 0;
    for (const TTaskEntry& e : tasks_) {
        const uint8_t state = e.Task->State();
        if (state == tsInit || state == tsConnecting || state == tsDownloading || state == tsVerifying)
            ++count;
    }
    return count;
}

// ---- Uploads.

int32_t TTaskManager::UploadCount() {
    auto guard = LockUploadList();
    return int32_t(uploads_.size());
}

TUpTask* TTaskManager::UploadByIndex(int32_t index) {
    auto guard = LockUploadList();
    if (index < 0 || index >= int32_t(uploads_.size())) return nullptr;
    return uploads_[size_t(index)].get();
}

TUpTask* TTaskManager::FindUpload(uint32_t handle) {
    auto guard = LockUploadList();
    if (handle == 0) return nullptr;
    for (auto& u : uploads_)
        if (u && u->Handle == handle) return u.get();
    return nullptr;
}

TUpTask* TTaskManager::AddUpload(std::unique_ptr<TUpTask> upload) {
    if (!upload) return nullptr;
    // Declared before the list guard, so the scheduler is woken after the upload lock is released.
    TWakeSchedulerOnExit wake{schedulerWake_};
    auto guard = LockUploadList();
    uint32_t handle = 0;
    while (handle == 0)
        handle = (uploadHandleCounter_.fetch_add(1) + 1) % 2147483646u;
    upload->Handle = handle;
    uploads_.push_back(std::move(upload));
    TUpTask* added = uploads_.back().get();
    // Fires with the upload-list lock held.
    if (OnAddUpTask) RunGuarded("TTaskManager.OnAddUpTask", [&] { OnAddUpTask(*this, *added); });
    return added;
}

void TTaskManager::RemoveUpload(TUpTask* upload) {
    auto guard = LockUploadList();
    auto it =
        std::find_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u.get() == upload; });
    if (it == uploads_.end()) return;
    // Kept alive through OnDeleteUpTask and freed on return. No closing message goes to the peer
    // here.
    std::unique_ptr<TUpTask> owned = std::move(*it);
    uploads_.erase(it);
    if (OnDeleteUpTask) RunGuarded("TTaskManager.OnDeleteUpTask", [&] { OnDeleteUpTask(*this, *owned); });
}

// ---- Seams the peer code builds on.

void TTaskManager::ManageTaskSources(TDownTask& task) {
    // The default step; subclasses on the peer side replace it.
    task.ManageSources();
}

}  // namespace sorrel
