// Starting, stopping, deleting and clearing tasks, and the task list file: loading at activation,
// importing an index, moving a task with its line, saving the indexes.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/WorkerGuard.h"
#include "service/TaskListFile.h"
#include "service/TaskManager.h"

namespace sorrel {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Clears the flag on every path out.
struct TDeletingScope {
    explicit TDeletingScope(std::atomic<bool>& flag) : flag(flag) { flag = true; }
    ~TDeletingScope() { flag = false; }
    std::atomic<bool>& flag;
};

}  // namespace

void TTaskManager::DeleteDownTask(uint32_t handle, bool deleteFiles) {
    std::vector<std::shared_ptr<TDownTask>> freed;
    TDeletingScope deleting(deleting_);
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    if (it == tasks_.end()) return;
    TDownTask& task = *it->Task;
    if (task.State() == tsVerifying) {
        // Its finish step removes it for good; the scheduler then takes it out of the list.
        task.DeleteWhileVerifying(deleteFiles);
        return;
    }
    fireDeleteDownTask(task);
    // A finished task has no line or temporary file left (its data is at the destination).
    if (task.State() != tsFinished)
        RunGuarded("TTaskManager.DeleteDownTask", [&] { task.Remove(deleteFiles); });
    eraseEntry(it, freed);
}

void TTaskManager::StartDownTask(uint32_t handle) {
    TWakeSchedulerOnExit wake{schedulerWake_};
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    if (it != tasks_.end()) RunGuarded("TTaskManager.StartDownTask", [&] { it->Task->Start(); });
}

void TTaskManager::StopDownTask(uint32_t handle) {
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    if (it != tasks_.end()) RunGuarded("TTaskManager.StopDownTask", [&] { it->Task->Stop(); });
}

void TTaskManager::StartAllTasks() {
    TWakeSchedulerOnExit wake{schedulerWake_};
    auto guard = LockTaskList();
    for (TTaskEntry& e : tasks_)
        RunGuarded("TTaskManager.StartAllTasks", [&] { e.Task->Start(); });
}

void TTaskManager::StopAllTasks() {
    auto guard = LockTaskList();
    // Stopping a running task ends its workers and syncs its data file and index, mostly waiting for
    // the disk; the tasks share no files, so those run side by side and the waits overlap. A stop
    // takes no list lock (held here), only its task's own locks and the list file's.
    std::vector<std::thread> stops;
    for (TTaskEntry& e : tasks_) {
        const std::shared_ptr<TDownTask> task = e.Task;
        if (!task) continue;
        const uint8_t state = task->State();
        auto stop = [task] { RunGuarded("TTaskManager.StopAllTasks", [&] { task->Stop(); }); };
        if (state != tsInit && state != tsConnecting && state != tsDownloading) {
            stop();
            continue;
        }
        try {
            stops.emplace_back(stop);
        } catch (const std::system_error&) {
            stop();  // no thread to be had: stopped here instead
        }
    }
    for (std::thread& t : stops)
        t.join();
}

void TTaskManager::ClearFinishedTasks() {
    std::vector<std::shared_ptr<TDownTask>> freed;
    auto guard = LockTaskList();
    for (size_t i = tasks_.size(); i-- > 0;) {
        TDownTask& task = *tasks_[i].Task;
        if (task.State() != tsFinished) continue;
        fireDeleteDownTask(task);
        task.UpdateTaskList(true, true);
        eraseEntry(tasks_.begin() + std::ptrdiff_t(i), freed);
    }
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
    if (!exists(path)) return;
    std::vector<std::string> lines;
    {
        std::lock_guard fileGuard(listFileLock_);
        lines = ReadTaskList(path);
    }
    std::vector<std::shared_ptr<TDownTask>> freed;
    auto guard = LockTaskList();
    std::vector<std::string> kept;
    std::vector<std::string> held;
    for (const TTaskEntry& e : tasks_)
        held.push_back(pathsOf(*e.Task, true).Index);
    for (const std::string& line : lines) {
        if (!exists(line)) continue;
        // A task of the list already works on this index: a second one would write the same files.
        if (std::find(held.begin(), held.end(), line) != held.end()) {
            kept.push_back(line);
            continue;
        }
        TDownTaskParam record;
        record.RangeSupported = 1;
        record.IndexFileName = line;
        std::shared_ptr<TDownTask> task = TDownTask::Create(*this, "", record);
        if (!task) continue;
        if (!task->LoadIndex(AutoStartOnActive())) {
            freed.push_back(std::move(task));
            continue;
        }
        kept.push_back(line);
        appendTask(std::move(task), true);
    }
    std::lock_guard fileGuard(listFileLock_);
    // Lines another writer added meanwhile stay.
    for (const std::string& line : ReadTaskList(path))
        if (std::find(lines.begin(), lines.end(), line) == lines.end() &&
            std::find(kept.begin(), kept.end(), line) == kept.end())
            kept.push_back(line);
    WriteTaskList(path, kept);
}

int32_t TTaskManager::ImportTask(const std::string& indexPath) {
    if (indexPath.empty() || !exists(indexPath)) return -1;
    TWakeSchedulerOnExit wake{schedulerWake_};
    std::vector<std::shared_ptr<TDownTask>> freed;
    auto guard = LockTaskList();
    for (size_t i = 0; i < tasks_.size(); ++i)
        if (pathsOf(*tasks_[i].Task, true).Index == indexPath) return int32_t(i);
    TDownTaskParam record;
    record.RangeSupported = 1;
    record.IndexFileName = indexPath;
    std::shared_ptr<TDownTask> task = TDownTask::Create(*this, "", record);
    if (!task) return -1;
    const bool start = RunningCount() < MaxDownTaskCount();
    // An index that is there but not one (or damaged) is refused like an unreadable one.
    if (!task->LoadIndex(start) || !task->FilesCreated()) {
        freed.push_back(std::move(task));
        return -1;
    }
    if (!start && task->State() != tsFailed) task->SetState(tsWaiting);
    appendTask(std::move(task), true);
    return int32_t(tasks_.size()) - 1;
}

int32_t TTaskManager::MoveTask(uint32_t handle, uint32_t direction) {
    auto guard = LockTaskList();
    auto it = findEntry(handle);
    if (it == tasks_.end()) return -1;
    const int32_t count = int32_t(tasks_.size());
    const int32_t i = int32_t(it - tasks_.begin());
    int32_t to = i;
    if (direction == 0 && i > 0) to = i - 1;
    if (direction == 1 && i < count - 1) to = i + 1;
    if (direction == 2 && i > 0) to = 0;
    if (direction == 3 && i < count - 1) to = count - 1;
    const std::string index = to != i ? pathsOf(*it->Task, true).Index : std::string();
    if (to != i) {
        std::lock_guard shape(shapeLock_);
        TTaskEntry moving = std::move(tasks_[size_t(i)]);
        tasks_.erase(tasks_.begin() + i);
        tasks_.insert(tasks_.begin() + to, std::move(moving));
    }
    const std::string path = DownListFileName();
    if (path.empty()) return to;
    std::lock_guard fileGuard(listFileLock_);
    std::vector<std::string> lines = ReadTaskList(path);
    if (to != i) {
        const auto found = std::find(lines.begin(), lines.end(), index);
        const int32_t l = found == lines.end() ? -1 : int32_t(found - lines.begin());
        const int32_t n = int32_t(lines.size());
        int32_t lineTo = l;
        if (direction == 0 && l > 0) lineTo = l - 1;
        if (direction == 1 && l >= 0 && l < n - 1) lineTo = l + 1;
        if (direction == 2 && l > 0) lineTo = 0;
        if (direction == 3 && l >= 0 && l < n - 1) lineTo = n - 1;
        if (lineTo != l) {
            std::string line = std::move(lines[size_t(l)]);
            lines.erase(lines.begin() + l);
            lines.insert(lines.begin() + lineTo, std::move(line));
        }
    }
    WriteTaskList(path, lines);
    return to;
}

void TTaskManager::SaveTaskIndexes(bool downloadingOnly) {
    auto guard = LockTaskList();
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
        TDownTask& task = *it->Task;
        if (task.Complete() || !task.FilesCreated()) continue;
        if (downloadingOnly && task.State() != tsDownloading) continue;
        task.UpdateTaskList(false, false);
    }
}

}  // namespace sorrel
