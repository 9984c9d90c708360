// Adding a task: a known content hash, source address or key finds the task already in the list;
// otherwise the files are named, older update packages give way, and a new task is appended.
#include <sys/stat.h>

#include "common/WorkerGuard.h"
#include "platform/CrashPoint.h"
#include "platform/DebugLog.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/manager/TaskManager.h"
#include "service/storage/DataStream.h"
#include "service/task/TaskFileNames.h"

namespace sorrel {

std::shared_ptr<TDownTask> TTaskManager::AddDownTask(TDownTaskParam& param, const std::string& keyText,
                                                     uint32_t* handle) {
    waitForRemovals(param.MainUrl);
    std::string previousIndex;
    uint32_t listed = 0;
    std::shared_ptr<TDownTask> task = addDownTask(param, keyText, listed, previousIndex);
    if (handle) *handle = listed;
    // The new task's index and line are saved (synced) here, with no lock held.
    if (task && param.AddResult == 0) task->UpdateTaskList(false, false, previousIndex);
    CrashPoint("add-before-sync");
    // The handle is answered only once the task's line (and its index, perhaps the header alone) is on
    // disk. A task whose line cannot be written (the data folder is full) is refused after all, and
    // goes with its files: an answered add must survive a stop.
    if (task && param.AddResult == 0 && !FlushTaskList() && refuseAdd(*task)) {
        if (handle) *handle = 0;
        param.AddResult = 2;
        return nullptr;
    }
    return task;
}

bool TTaskManager::refuseAdd(TDownTask& task) {
    // Why was logged where the write failed (a full or missing data folder, a disk error).
    OutputDebugString("[Sorrel] Add refused, its line could not be written");
    std::vector<std::shared_ptr<TDownTask>> freed;
    auto guard = LockTaskList();
    auto it = findEntry(&task);
    // Finished meanwhile (a small file): its data is at its destination and stays.
    if (it == tasks_.end() || task.State() == tsFinished || task.State() == tsVerifying) return false;
    fireDeleteDownTask(task);
    removeEntry(it, true, true, freed);
    return true;
}

std::shared_ptr<TDownTask> TTaskManager::AddDownTaskThen(TDownTaskParam& param, const std::string& keyText,
                                                         uint32_t& handle,
                                                         std::function<void(bool kept)> listed) {
    // A task of the same address removed with its files a moment ago: its names come free first.
    waitForRemovals(param.MainUrl);
    std::string previousIndex;
    std::shared_ptr<TDownTask> task = addDownTask(param, keyText, handle, previousIndex);
    if (!task || param.AddResult != 0) {
        listed(true);
        return task;
    }
    task->UpdateTaskList(false, false, previousIndex);
    CrashPoint("add-before-sync");
    listWriter_.WhenWritten(listWriter_.LastTicket(), [this, weak = std::weak_ptr<TDownTask>(task),
                                                       listed = std::move(listed)](bool written) {
        if (written) {
            listed(true);
            return;
        }
        // Refused after all, off the writer's thread (the removal takes the list lock).
        auto refused = weak.lock();
        if (!refused) {
            listed(false);
            return;
        }
        const TDownTask* key = refused.get();
        settler_.Post(key, [this, refused = std::move(refused), listed] { listed(!refuseAdd(*refused)); });
    });
    return task;
}

std::shared_ptr<TDownTask> TTaskManager::addDownTask(TDownTaskParam& param, const std::string& keyText,
                                                     uint32_t& handle, std::string& previousIndex) {
    TWakeSchedulerOnExit wake{schedulerWake_};
    // Released after the list lock: freeing a task joins its threads.
    std::vector<std::shared_ptr<TDownTask>> freed;
    std::shared_ptr<TDownTask> task;
    {
        auto guard = LockTaskList();
        task = addListed(param, keyText, handle, previousIndex, freed);
    }
    // A task found in the list takes the record's kind and restarts under its own lock alone.
    if (task && param.AddResult == 1) reuseTask(*task, param);
    return task;
}

std::shared_ptr<TDownTask> TTaskManager::addListed(TDownTaskParam& param, const std::string& keyText,
                                                   uint32_t& handle, std::string& previousIndex,
                                                   std::vector<std::shared_ptr<TDownTask>>& freed) {
    param.CheckFile = 1;

    std::shared_ptr<TDownTask> found;
    bool byHash = false;
    if (!SHA1DigestIsZero(param.BrenmoorHash)) {
        found = FindTaskByHash(param.BrenmoorHash);
        byHash = true;
    } else if (!param.MainUrl.empty()) {
        found = FindTaskByUrl(param.MainUrl);
    }
    if (!found && !keyText.empty()) {
        const std::string key = AsciiLower(keyText);
        for (auto it = tasks_.rbegin(); it != tasks_.rend() && !found; ++it)
            if (AsciiLower(it->Task->KeyText()) == key) found = it->Task;
    }
    if (found) {
        // A finished task whose file is gone is downloaded anew (below) as a new task.
        bool gone = false;
        if (byHash && found->State() == tsFinished && RunningCount() < MaxDownTaskCount())
            gone = !PathExists(entryPaths(*findEntry(found.get())).Destination);
        if (!gone) {
            param.AddResult = 1;
            handle = findEntry(found.get())->Handle;
            if (OnAddDownTask)
                RunGuarded("TTaskManager.OnAddDownTask", [&] { OnAddDownTask(*this, *found); });
            return found;
        }
        auto it = findEntry(found.get());
        fireDeleteDownTask(*found);
        eraseEntry(it, freed);
        found.reset();
    }

    if (!AssignFileNames(param)) {
        param.AddResult = 2;
        return nullptr;
    }
    if (param.DownType == 1 || param.DownType == 3) removeOlderOfType(param.DownType, freed);

    std::shared_ptr<TDownTask> task = TDownTask::Create(*this, keyText, param);
    if (!task) {
        dropNameClaim(param.TempFileName, param.IndexFileName);
        param.AddResult = 2;
        return nullptr;
    }
    if (RunningCount() >= MaxDownTaskCount()) {
        task->Move(TTaskEvent::Queue);
    } else if (bool saveDue = false;
               param.TaskType == 0 && !task->CreateFilesUnsaved(previousIndex, saveDue)) {
        // Nothing of it stays behind: no list line, index or temporary file. The temporary file goes
        // now, not after a list write: the next add of the name finds it free.
        std::string temp;
        {
            TTaskLock lock{*task};
            std::lock_guard taskGuard(lock);
            temp = task->Storage().Param.TempFileName;
        }
        dropNameClaim(temp, std::string());
        task->Remove(true);
        freed.push_back(std::move(task));
        param.AddResult = 2;
        return nullptr;
    }
    param.AddResult = 0;
    handle = appendTask(task, true);
    // Only the new task changed: its index and line are saved by AddDownTask once the list lock is
    // released. (Saving every task's index here costs a few syncs per task.) A task without files yet
    // (waiting, or its size still unknown) gets its line then too, with what is known.
    if (OnAddDownTask) RunGuarded("TTaskManager.OnAddDownTask", [&] { OnAddDownTask(*this, *task); });
    return task;
}

void TTaskManager::dropNameClaim(const std::string& temp, const std::string& index) {
    // Only the file this service made: another's at the path stays.
    if (MadeFile(temp)) RemovePath(temp);
    ReleasedFiles({temp, index});
}

void TTaskManager::reuseTask(TDownTask& task, const TDownTaskParam& param) {
    {
        TTaskLock lock{task};
        std::lock_guard taskGuard(lock);
        task.Storage().Param.DownType = param.DownType;
    }
    const uint8_t state = task.State();
    if (RunningCount() < MaxDownTaskCount() &&
        (state == tsWaiting || state == tsConnecting || state == tsStopped))
        RunGuarded("TTaskManager.StartDownTask", [&] { task.Start(); });
}

void TTaskManager::removeOlderOfType(uint8_t downType, std::vector<std::shared_ptr<TDownTask>>& freed) {
    TOuterLockSection noTaskLockWaits;
    for (size_t i = tasks_.size(); i-- > 0;) {
        TTaskEntry& entry = tasks_[i];
        TDownTask& task = *entry.Task;
        if (entryPaths(entry).DownType != downType) continue;
        const uint8_t state = task.State();
        if (state == tsFinished) continue;
        if (state == tsVerifying) {
            // Its finish step removes its line and index instead of finishing; the scheduler then
            // takes it out of the list.
            task.DeleteWhileVerifying(false);
            entry.NotifyOnDelete = downType == 3;
            continue;
        }
        if (downType == 3) fireDeleteDownTask(task);
        removeEntry(tasks_.begin() + std::ptrdiff_t(i), !task.Complete(), true, freed);
    }
}

bool TTaskManager::AssignFileNames(TDownTaskParam& param) {
    TTaskFileNames names{param.FileName, param.DestFileName, param.TempFileName, param.IndexFileName};
    const std::string url = param.MainUrl;
    TFileNameChecks checks;
    checks.DestinationInUse = [&](const std::string& path) { return pathInUse(nullptr, url, path, false); };
    checks.IndexInUse = [&](const std::string& path) { return pathInUse(nullptr, url, path, true); };
    const std::string indexIdentity = TaskIndexIdentityWithAddress(param.CreateTime, param.MainUrl);
    checks.Making = [&](const std::vector<std::string>& paths, const std::string& temp) {
        return MakingFiles(paths, nullptr, {temp, indexIdentity});
    };
    checks.Identify = [this](const std::string& path) { FileMade(path); };
    checks.Released = [this](const std::vector<std::string>& paths) { ReleasedFiles(paths); };
    if (!sorrel::AssignFileNames(names, checks)) return false;
    param.FileName = names.FileName;
    param.DestFileName = names.DestFileName;
    param.TempFileName = names.TempFileName;
    param.IndexFileName = names.IndexFileName;
    return true;
}

}  // namespace sorrel
