// Starting, stopping, deleting and clearing tasks, and the task list file: loading at activation,
// importing an index, moving a task with its line, saving the indexes.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/DownIndexFile.h"
#include "common/TaskIndexFile.h"
#include "common/WorkerGuard.h"
#include "platform/DebugLog.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/manager/TaskLeftovers.h"
#include "service/manager/TaskManager.h"
#include "service/storage/DataStream.h"
#include "service/storage/TaskListFile.h"
#include "service/task/TaskFileNames.h"

namespace sorrel {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Clears the flag on every path out.
struct TDeletingScope {
    explicit TDeletingScope(std::atomic<bool>& flag) : flag(flag) { flag = true; }
    ~TDeletingScope() { flag = false; }
    std::atomic<bool>& flag;
};

}  // namespace

void TTaskManager::DeleteDownTask(uint32_t handle, bool deleteFiles) {
    deleteDownTask(handle, deleteFiles);
}

void TTaskManager::deleteDownTask(uint32_t handle, bool deleteFiles) {
    std::vector<std::shared_ptr<TDownTask>> freed;
    TDeletingScope deleting(deleting_);
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    if (it == tasks_.end()) return;
    // No reference of our own: the last one must never go under this lock.
    TDownTask& task = *it->Task;
    if (task.State() == tsVerifying) {
        // Its finish step removes it for good; the scheduler then takes it out of the list.
        task.DeleteWhileVerifying(deleteFiles);
        return;
    }
    fireDeleteDownTask(task);
    // A finished task has no line or temporary file left (its data is at the destination).
    removeEntry(it, task.State() != tsFinished, deleteFiles, freed);
}

void TTaskManager::removeEntry(std::vector<TTaskEntry>::iterator it, bool removeFiles, bool deleteFiles,
                               std::vector<std::shared_ptr<TDownTask>>& freed) {
    TOuterLockSection noTaskLockWaits;
    std::shared_ptr<TDownTask> task = it->Task;
    // The address whose re-add waits for these files: read without waiting for the task's lock (its
    // paths as the scheduler last saw them when the lock is busy).
    std::string url;
    if (removeFiles && deleteFiles) {
        url = pathsOf(*task, false).Url;
        if (url.empty()) {
            std::lock_guard shape(shapeLock_);
            url = it->Paths.Url;
        }
    }
    eraseEntry(it, freed);
    freed.pop_back();  // the reference below is the one that stays
    // Taking its threads out (under its lock), joining them, writing out its cache and removing its
    // files wait: the settler does that (after a stop of the same task still settling), and frees the
    // task there, so the list lock never waits for the task's. Out of the list, nothing reports it.
    const TDownTask* key = task.get();
    const uint64_t removal = removeFiles && deleteFiles ? beginRemoval(url) : 0;
    settler_.Post(key, [this, task = std::move(task), removeFiles, deleteFiles, removal]() mutable {
        if (removeFiles) {
            TDownTask::TTakenThreads threads;
            RunGuarded("TTaskManager.DeleteDownTask", [&] { threads = task->TakeThreads(); });
            threads.reset();
            RunGuarded("TTaskManager.DeleteDownTask", [&] { task->Remove(deleteFiles); });
        }
        task.reset();
        // The index goes once the list no longer names it.
        if (removal)
            listWriter_.WhenWritten(listWriter_.LastTicket(), [this, removal](bool) { endRemoval(removal); });
        settled();
    });
}

uint64_t TTaskManager::beginRemoval(const std::string& url) {
    if (url.empty()) return 0;
    std::lock_guard guard(removalsLock_);
    removals_.emplace_back(++lastRemoval_, AsciiLower(url));
    return lastRemoval_;
}

void TTaskManager::endRemoval(uint64_t id) {
    {
        std::lock_guard guard(removalsLock_);
        std::erase_if(removals_, [id](const auto& r) { return r.first == id; });
    }
    removalsEnded_.notify_all();
}

void TTaskManager::waitForRemovals(const std::string& url) {
    if (url.empty()) return;
    const std::string lower = AsciiLower(url);
    std::unique_lock guard(removalsLock_);
    const auto pending = [&] {
        return std::any_of(removals_.begin(), removals_.end(),
                           [&](const auto& r) { return r.second == lower; });
    };
    if (!pending()) return;
    AssertMayWait("An add waiting for the removal of its address's files");
    ++removalWaits_;
    // Bounded: a disk that hangs must not hold the add for ever (it then takes the next free name).
    removalsEnded_.wait_for(guard, std::chrono::seconds(30), [&] { return !pending(); });
}

std::shared_ptr<TDownTask> TTaskManager::taskOf(uint32_t handle) {
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    return it == tasks_.end() ? nullptr : it->Task;
}

std::vector<std::shared_ptr<TDownTask>> TTaskManager::listedTasks() {
    std::vector<std::shared_ptr<TDownTask>> tasks;
    auto guard = LockTaskList();
    tasks.reserve(tasks_.size());
    for (const TTaskEntry& e : tasks_)
        if (e.Task) tasks.push_back(e.Task);
    return tasks;
}

// A task deleted meanwhile is removed for good: neither a start nor a stop moves it any more.
void TTaskManager::StartDownTask(uint32_t handle) {
    TWakeSchedulerOnExit wake{schedulerWake_};
    std::vector<std::shared_ptr<TDownTask>> tasks{taskOf(handle)};
    if (tasks[0]) RunGuarded("TTaskManager.StartDownTask", [&] { tasks[0]->Start(); });
    parkReferences(tasks);
}

void TTaskManager::StopDownTask(uint32_t handle) {
    std::vector<std::shared_ptr<TDownTask>> tasks{taskOf(handle)};
    if (tasks[0]) {
        TDownTask::TTakenThreads threads;
        RunGuarded("TTaskManager.StopDownTask", [&] { threads = tasks[0]->BeginStop(); });
        if (threads) settleStop(tasks[0], std::move(threads));
    }
    parkReferences(tasks);
}

void TTaskManager::StartAllTasks() {
    TWakeSchedulerOnExit wake{schedulerWake_};
    std::vector<std::shared_ptr<TDownTask>> tasks = listedTasks();
    for (const auto& task : tasks)
        RunGuarded("TTaskManager.StartAllTasks", [&] { task->Start(); });
    parkReferences(tasks);
}

void TTaskManager::StopAllTasks() {
    // The settler joins, syncs and saves each task on its own threads, so the syncs of tasks (which
    // share no files) overlap and nothing here waits.
    std::vector<std::shared_ptr<TDownTask>> tasks = listedTasks();
    for (const auto& task : tasks) {
        TDownTask::TTakenThreads threads;
        RunGuarded("TTaskManager.StopAllTasks", [&] { threads = task->BeginStop(); });
        if (threads) settleStop(task, std::move(threads));
    }
    parkReferences(tasks);
}

void TTaskManager::ClearFinishedTasks() {
    std::vector<std::shared_ptr<TDownTask>> freed;
    {
        auto guard = LockTaskList();
        for (size_t i = tasks_.size(); i-- > 0;) {
            TDownTask& task = *tasks_[i].Task;
            if (task.State() != tsFinished) continue;
            fireDeleteDownTask(task);
            eraseEntry(tasks_.begin() + std::ptrdiff_t(i), freed);
        }
    }
    // Their lines go (each read under its task's lock) once the list's lock is let go.
    for (const std::shared_ptr<TDownTask>& task : freed)
        RunGuarded("TTaskManager.ClearFinishedTasks", [&] { task->UpdateTaskList(true, true); });
}

void TTaskManager::LoadTaskList() {
    const std::string path = DownListFileName();
    if (path.empty()) return;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        return;
    }
    // An add into an empty list may have been cut short before the list was first written.
    if (!PathExists(path)) {
        removeLeftovers(path);
        return;
    }
    std::vector<std::string> lines;
    {
        std::lock_guard fileGuard(listFileLock_);
        lines = ReadTaskList(path);
    }
    std::vector<std::string> held;
    {
        auto guard = LockTaskList();
        for (TTaskEntry& e : tasks_)
            held.push_back(entryPaths(e).Index);
    }
    // Indexes are read without the list lock: commands are answered meanwhile. Nobody else knows these
    // tasks until they are appended.
    std::vector<std::shared_ptr<TDownTask>> loaded;
    for (const std::string& line : lines) {
        // A task of the list already works on this index: a second one would write the same files.
        if (std::find(held.begin(), held.end(), line) != held.end()) continue;
        std::shared_ptr<TDownTask> task = loadListedTask(line);
        // Its line goes through the list writer, in order with every other change.
        if (!task) {
            TTaskListChange drop;
            drop.Kind = TTaskListChange::Remove;
            drop.Line = line;
            listWriter_.Queue(std::move(drop));
            continue;
        }
        held.push_back(line);
        loaded.push_back(std::move(task));
    }
    std::vector<std::weak_ptr<TDownTask>> checks;
    {
        auto guard = LockTaskList();
        for (std::shared_ptr<TDownTask>& task : loaded) {
            if (task->CheckPending()) checks.push_back(task);
            appendTask(std::move(task), true);
        }
    }
    if (OnListed) OnListed();
    // After an unclean stop each segment is hashed again (seconds for large files): listed by now, the
    // tasks show their state meanwhile and wait for their check before they start. One removed meanwhile
    // is not checked.
    for (const std::weak_ptr<TDownTask>& weak : checks) {
        std::shared_ptr<TDownTask> task = weak.lock();
        if (!task) continue;
        if (BeforeLoadCheck) BeforeLoadCheck(*task);
        RunGuarded("TTaskManager.LoadTaskList", [&] { task->CheckAfterLoad(); });
        task.reset();
    }
    if (!checks.empty()) schedulerWake_.Wake();
    FlushTaskList();
    removeLeftovers(path);
}

void TTaskManager::queueReturnsOfMissingTasks() {
    if (returnsQueued_.load()) return;
    std::vector<std::weak_ptr<TDownTask>> missing;
    {
        auto guard = LockTaskList();
        for (const TTaskEntry& e : tasks_)
            if (e.Task && e.Task->IndexUnavailable()) missing.push_back(e.Task);
    }
    watchingMissing_ = !missing.empty();
    if (missing.empty() || returnsQueued_.exchange(true)) return;
    settler_.Post(&returnsQueued_, [this, missing = std::move(missing)] {
        bool back = false;
        for (const std::weak_ptr<TDownTask>& weak : missing)
            if (std::shared_ptr<TDownTask> task = weak.lock())
                RunGuarded("TTaskManager.ReturnMissingTask",
                           [&] { back = task->ReturnIfIndexBack(AutoStartOnActive()) || back; });
        if (back) schedulerWake_.Wake();
        returnsQueued_ = false;
    });
}

std::string TTaskManager::ledgerPath() {
    const std::string list = DownListFileName();
    return list.empty() ? std::string() : FolderOf(list) + TTaskFileLedger::kFileName;
}

bool TTaskManager::MakingFiles(const std::vector<std::string>& paths, TStorageError* error,
                               const std::vector<std::string>& identities) {
    const std::string ledger = ledgerPath();
    ledger_.Bind(ledger);
    int failed = 0;
    if (ledger_.Making(paths, &failed, identities)) return true;
    const TStorageError why{failed, "Record files made", ledger};
    OutputDebugString("[Sorrel] " + why.LogLine());
    if (error) *error = why;
    return false;
}

void TTaskManager::ReleasedFiles(const std::vector<std::string>& paths) {
    ledger_.Bind(ledgerPath());
    ledger_.Released(paths);
}

int TTaskManager::settleLedger() {
    ledger_.Bind(ledgerPath());
    const int failed = ledger_.Settle();
    if (failed != 0) OutputDebugString("[Sorrel] Task file ledger not written: " + ledgerPath());
    return failed;
}

void TTaskManager::FileMade(const std::string& path) {
    ledger_.Bind(ledgerPath());
    ledger_.Identify(path, MadeFileIdentity(path));
}

bool TTaskManager::MadeFile(const std::string& path) {
    ledger_.Bind(ledgerPath());
    return ledger_.Holds(path) && FileHasIdentity(path, ledger_.IdentityOf(path));
}

void TTaskManager::removeLeftovers(const std::string& listFile) {
    ledger_.Bind(ledgerPath());
    TLeftoverSweep sweep;
    std::vector<std::string> strangers;
    sweep.Earlier = ledger_.Earlier();
    sweep.Identities = ledger_.EarlierIdentities();
    sweep.OwnFiles = {listFile, ledgerPath()};
    sweep.RunStart = runStart_;
    {
        std::lock_guard fileGuard(listFileLock_);
        sweep.Listed = ReadTaskList(listFile);
    }
    {
        // Held to the end of the sweep: a task added meanwhile (its files recorded as this run's) is
        // either claimed here or not begun.
        auto guard = LockTaskList();
        for (TTaskEntry& e : tasks_) {
            TTaskPaths paths = entryPaths(e);
            sweep.Claimed.push_back(std::move(paths.Temp));
            sweep.Claimed.push_back(std::move(paths.Index));
        }
        for (const std::string& path : RemoveTaskLeftovers(sweep, &strangers))
            OutputDebugString("[Sorrel] Removed a leftover of an interrupted run: " + path);
    }
    // Another's file at a path this service once used, or one its identity cannot tell apart from
    // another's (no birth time, no claim id): it stays.
    for (const std::string& path : strangers)
        OutputDebugString("[Sorrel] Kept a file not known for this service's own: " + path);
    // What earlier runs made and the tasks of the list hold stays recorded while it is there as a
    // regular file; the rest is forgotten, and so is a file that is not the one recorded.
    const std::set<std::string> notOurs(strangers.begin(), strangers.end());
    std::vector<std::string> kept;
    for (const auto* paths : {&sweep.Earlier, &sweep.Claimed})
        for (const std::string& path : *paths)
            if (isRegularFile(path) && !notOurs.count(path)) kept.push_back(path);
    // A listed index whose folder is away (a disk not mounted) stays recorded with its address.
    for (const std::string& line : sweep.Listed)
        if (!PathExists(line) && ledger_.Holds(line)) kept.push_back(line);
    ledger_.Compact(kept);
}

std::shared_ptr<TDownTask> TTaskManager::loadListedTask(const std::string& line) {
    // A line whose index and data file are both missing names a disk not mounted yet (its folder
    // missing, or an empty mount point): kept, not dropped for good; only the person removes it. An
    // index missing beside its data file was removed: the line goes.
    const std::string named = line.ends_with(".sdd") ? line.substr(0, line.size() - 4) : line;
    const bool folderMissing = !PathExists(line) && (FolderOf(line).empty() || !PathExists(FolderOf(line)) ||
                                                     !PathExists(FolderOf(line) + "_tmp_" + NameOf(named)));
    if (!PathExists(line) && !folderMissing) return nullptr;
    TDownTaskParam record;
    record.RangeSupported = 1;
    record.IndexFileName = line;
    // Its index cannot be read: the address comes from what the ledger keeps of it.
    if (folderMissing) {
        ledger_.Bind(ledgerPath());
        record.MainUrl = AddressInIdentity(ledger_.IdentityOf(line));
    }
    std::shared_ptr<TDownTask> task = TDownTask::Create(*this, "", record);
    if (!task) return nullptr;
    if (folderMissing) {
        task->MarkIndexUnavailable();
        return task;
    }
    if (!task->LoadIndex(AutoStartOnActive(), true)) return nullptr;
    // A task whose finish was cut short after its move was recorded as it loaded, and its line
    // and index have gone: it stays in the list as finished until the scheduler takes it out.
    return task;
}

bool ImportableIndex(const std::string& indexPath, std::string& reason) {
    // An index is what a person may be handed: the files it names must be its own, beside it, so an
    // import can never extend, overwrite or (with a later delete) remove any other file.
    if (indexPath.empty() || indexPath.front() != '/') {
        reason = "not an absolute path";
        return false;
    }
    // Opened without waiting and only as a regular file: a FIFO or device is refused, not waited on.
    int err = 0;
    const auto stream = TDataFileStream::OpenRead(indexPath, err);
    const int64_t length = stream ? stream->Size() : -1;
    if (length < 0) {
        reason = "not a readable regular file";
        return false;
    }
    std::string dest;
    std::string temp;
    if (length >= kTaskIndexHeaderSize) {
        // Only the header is read here: a length that does not fit the size it names is refused before
        // anything reads a body of hundreds of megabytes. A header alone is a task saved before its
        // size was known.
        std::vector<uint8_t> head(static_cast<size_t>(kTaskIndexHeaderSize));
        if (ReadFully(*stream, head.data(), head.size(), 0) != kTaskIndexHeaderSize) {
            reason = "not a readable regular file";
            return false;
        }
        const TTaskIndexHeader header = ReadTaskIndexHeader(head.data());
        TFileLayout layout;
        if (length != kTaskIndexHeaderSize &&
            (!TFileLayout::ForSize(header.FileSize, layout) || layout.IndexLength() != length)) {
            reason = "its length does not fit the file size it names";
            return false;
        }
        dest = header.DestFileName;
        temp = header.TempFileName;
    } else {
        TLegacyDownTask legacy;
        if (!LoadDownTask(indexPath, legacy, reason)) return false;
        dest = legacy.DestFileName;
        temp = legacy.TempFileName;
    }
    const std::string folder = FolderOf(indexPath);
    const std::string name = NameOf(dest);
    if (FolderOf(dest) != folder || name.empty() || name == "." || name == "..") {
        reason = "its destination " + dest + " is not beside it";
        return false;
    }
    if (temp != folder + "_tmp_" + NameOf(dest)) {
        reason = "its temporary file " + temp + " is not its own";
        return false;
    }
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        reason = "its temporary file is not a regular file";
        return false;
    }
    return true;
}

int32_t TTaskManager::ImportTask(const std::string& indexPath) {
    std::mutex lock;
    std::condition_variable done;
    bool listed = false;
    const int32_t at = ImportTaskThen(indexPath, [&] {
        std::lock_guard guard(lock);
        listed = true;
        done.notify_all();
    });
    AssertMayWait("A wait for the task list file");
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return listed; });
    return at;
}

int32_t TTaskManager::ImportTaskThen(const std::string& indexPath, std::function<void()> listed) {
    // Answered at once on every way out but the last.
    struct TListedNow {
        std::function<void()>& listed;
        ~TListedNow() {
            if (listed) listed();
        }
    } now{listed};
    if (indexPath.empty() || !PathExists(indexPath)) return -1;
    // Checked before the list's lock is taken: commands must never wait for a file to open.
    std::string reason;
    if (!ImportableIndex(indexPath, reason)) {
        OutputDebugString("[Sorrel] Import refused: " + indexPath + ": " + reason);
        return -1;
    }
    TWakeSchedulerOnExit wake{schedulerWake_};
    auto heldAt = [&]() -> int32_t {
        TOuterLockSection noTaskLockWaits;
        for (size_t i = 0; i < tasks_.size(); ++i)
            if (entryPaths(tasks_[i]).Index == indexPath) return int32_t(i);
        return -1;
    };
    {
        auto guard = LockTaskList();
        if (const int32_t at = heldAt(); at >= 0) return at;
    }
    TDownTaskParam record;
    record.RangeSupported = 1;
    record.IndexFileName = indexPath;
    std::shared_ptr<TDownTask> task = TDownTask::Create(*this, "", record);
    if (!task) return -1;
    // Read before the list's lock is taken (the index and perhaps the whole data file): nobody else
    // knows the task yet. Freed, when refused, with no lock held.
    const bool start = RunningCount() < MaxDownTaskCount();
    // A task saved before its size was known (it failed before it had a data file) comes back too, and
    // starts over from its address; an index that was read but refused does not.
    if (!task->LoadIndex(start) || task->IndexRejected()) return -1;
    if (!start && task->State() != tsFailed) task->Move(TTaskEvent::StartQueued);
    int32_t at = -1;
    {
        auto guard = LockTaskList();
        // Imported meanwhile by another command: that one stands.
        if (const int32_t held = heldAt(); held >= 0) return held;
        appendTask(task, true);
        at = int32_t(tasks_.size()) - 1;
    }
    // Listed at once: an import answered is kept across a restart. The save syncs: no lock held. A
    // line that cannot be written fails the task with the reason until the writer's next try succeeds.
    listWriter_.WhenWritten(task->UpdateTaskList(false, false),
                            [listed = std::exchange(listed, nullptr)](bool) { listed(); });
    return at;
}

int32_t TTaskManager::MoveTask(uint32_t handle, uint32_t direction) {
    int32_t to = -1;
    {
        auto guard = LockTaskList();
        auto it = findEntry(handle);
        if (it == tasks_.end()) return -1;
        const int32_t count = int32_t(tasks_.size());
        const int32_t i = int32_t(it - tasks_.begin());
        to = i;
        if (direction == 0 && i > 0) to = i - 1;
        if (direction == 1 && i < count - 1) to = i + 1;
        if (direction == 2 && i > 0) to = 0;
        if (direction == 3 && i < count - 1) to = count - 1;
        // The list file is written in every case; its line moves only with the task.
        TTaskListChange move;
        move.Kind = TTaskListChange::Move;
        move.Direction = direction;
        if (to != i) {
            // Never waits for the task's lock under the list's: a busy task's line is the index path
            // it last showed the scheduler.
            move.Line = pathsOf(*it->Task, false).Index;
            std::lock_guard shape(shapeLock_);
            if (move.Line.empty()) move.Line = it->Paths.Index;
            TTaskEntry moving = std::move(tasks_[size_t(i)]);
            tasks_.erase(tasks_.begin() + i);
            tasks_.insert(tasks_.begin() + to, std::move(moving));
        }
        // Queued, not waited for: the writer puts it on disk in order with every other change.
        if (!DownListFileName().empty()) listWriter_.Queue(std::move(move));
    }
    return to;
}

void TTaskManager::SaveTaskIndexes(bool downloadingOnly) {
    auto guard = LockTaskList();
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
        const std::shared_ptr<TDownTask> task = it->Task;
        if (task->Complete() || !task->FilesCreated()) continue;
        if (downloadingOnly && task->State() != tsDownloading) continue;
        // Each save syncs the task's data file: off the list lock and the scheduler's thread.
        settler_.Post(task.get(), [task] {
            RunGuarded("TTaskManager.SaveTaskIndexes", [&] { task->UpdateTaskList(false, false); });
        });
    }
}

}  // namespace sorrel
