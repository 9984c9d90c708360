/*
 * Implements the client command handlers' view of the task manager by forwarding each call to
 * TTaskManager. Every read takes the download list's lock (or the upload list's), finds the task
 * or upload by handle or index, and copies its values into the caller's text structures under the
 * item's own lock. The list lock is taken before the item lock and held until the copy ends, so
 * the item stays in the list while it is read.
 */
#include "service/IEDownloadClassTasks.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/Tick.h"
#include "service/TaskManager.h"

namespace sorrel {

namespace {

// A task's own lock for the length of a scope (recursive: the task's readers may take it again).
struct TTaskGuard {
    // Locks on construction and unlocks on destruction, so the task is released even when a copy
    // throws.
    explicit TTaskGuard(TDownTask& task) : task(task) { task.Lock(); }
    ~TTaskGuard() { task.Unlock(); }
    TTaskGuard(const TTaskGuard&) = delete;
    TTaskGuard& operator=(const TTaskGuard&) = delete;
    TDownTask& task;
};

// Under the list's lock: the task's values for its texts, read under its own lock.
void fillTaskInfo(TDownTask& task, TTaskTextInfo& info) {
    TTaskGuard lock(task);
    // Copies the record once so that every field below comes from the same snapshot.
    const TDownTaskParam record = task.Record();
    info.DestFileName = record.DestFileName;
    info.TempFileName = record.TempFileName;
    info.MainUrl = record.MainUrl;
    info.FileSize = record.FileSize;
    info.DoneBytes = task.DoneBytes();
    info.Complete = task.Complete();
    info.State = task.State();
    const TDownSpeedInfos speeds = task.SpeedInfos();
    info.CurrentSpeed = speeds.CurrentSpeed;
    info.SourceCount = speeds.SourceCount;
    // A start time is reported only for a task in the downloading state.
    info.HasStartTime = info.State == tsDownloading;
    info.RemainingSeconds = task.RemainingSeconds();
    info.ErrorText = task.ErrorText();
    info.BrenmoorHash = record.BrenmoorHash;
    info.RefererUrl = record.RefererUrl;
    info.DownType = record.DownType;
    info.CreateTime = record.CreateTime;
    info.AverageSpeed = task.AverageSpeed();
    info.IndexFileName = record.IndexFileName;
    info.ResType = record.ResType;
}

void fillUploadInfo(TUpTask& upload, TUploadTextInfo& info) {
    std::lock_guard lock(upload.Lock);
    // Only the file's name is reported, without its folder.
    info.FileName = std::filesystem::path(upload.FilePath).filename().string();
    info.FileSize = upload.FileSize;
    info.UserID = upload.PeerUserId;
    info.ServesRunningDownload = upload.RunningDownload;
    info.UpBytes = upload.BytesServed.load();
    const uint32_t elapsedMs = GetTickCount() - upload.CreateTick;
    // Bytes per second since the upload was created: 50000 bytes over 2000 ms gives 25000. A zero
    // elapsed time gives 0 instead of dividing by zero.
    info.AverageSpeed = elapsedMs > 0 ? info.UpBytes * 1000 / elapsedMs : 0;
    info.NatType = upload.PeerNatType;
}

}  // namespace

int32_t TCoreTaskList::TaskCount() {
    return tasks_.TaskCount();
}
int32_t TCoreTaskList::RunningCount() {
    return tasks_.RunningCount();
}

uint32_t TCoreTaskList::AddDownTask(TDownTaskParam& param) {
    // The list lock is held across the add and the handle lookup, so the new task is still in the
    // list when its handle is read.
    auto lock = tasks_.LockTaskList();
    const std::shared_ptr<TDownTask> task = tasks_.AddDownTask(param, "");
    // A failed add is reported as handle 0.
    return task ? tasks_.TaskHandle(*task) : 0;
}

void TCoreTaskList::DeleteDownTask(uint32_t handle, bool deleteFiles) {
    tasks_.DeleteDownTask(handle, deleteFiles);
}
void TCoreTaskList::StartDownTask(uint32_t handle) {
    tasks_.StartDownTask(handle);
}
void TCoreTaskList::StopDownTask(uint32_t handle) {
    tasks_.StopDownTask(handle);
}
void TCoreTaskList::StartAllTasks() {
    tasks_.StartAllTasks();
}
void TCoreTaskList::StopAllTasks() {
    tasks_.StopAllTasks();
}
void TCoreTaskList::ClearFinishedTasks() {
    tasks_.ClearFinishedTasks();
}
int32_t TCoreTaskList::ImportTask(const std::string& indexFile) {
    return tasks_.ImportTask(indexFile);
}

bool TCoreTaskList::MoveTask(uint32_t handle, uint32_t direction, int32_t& newIndex) {
    // A negative index from the manager means the move did not happen.
    newIndex = tasks_.MoveTask(handle, direction);
    return newIndex >= 0;
}

bool TCoreTaskList::TaskInfo(uint32_t handle, TTaskTextInfo& info) {
    auto lock = tasks_.LockTaskList();
    const std::shared_ptr<TDownTask> task = tasks_.FindTask(handle);
    if (!task) return false;
    fillTaskInfo(*task, info);
    return true;
}

bool TCoreTaskList::TaskInfoByIndex(int32_t index, uint32_t& handle, TTaskTextInfo& info) {
    auto lock = tasks_.LockTaskList();
    const std::shared_ptr<TDownTask> task = tasks_.TaskByIndex(index);
    if (!task) return false;
    handle = tasks_.TaskHandle(*task);
    fillTaskInfo(*task, info);
    return true;
}

int32_t TCoreTaskList::SourceCount(uint32_t handle) {
    auto lock = tasks_.LockTaskList();
    const std::shared_ptr<TDownTask> task = tasks_.FindTask(handle);
    // An unknown handle also gives 0, the same result as a task with no sources.
    if (!task) return 0;
    TTaskGuard taskLock(*task);
    return task->SpeedInfos().SourceCount;
}

bool TCoreTaskList::SourceInfos(uint32_t handle, std::string& fileName,
                                std::vector<TSourceTextInfo>& sources) {
    auto lock = tasks_.LockTaskList();
    const std::shared_ptr<TDownTask> task = tasks_.FindTask(handle);
    if (!task) return false;
    TTaskGuard taskLock(*task);
    fileName = task->Record().FileName;
    const TDownSpeedInfos speeds = task->SpeedInfos();
    // Caps the reported source count to the rows actually present and treats a negative count as
    // 0. A count of 5 with 3 rows yields 3, and -1 yields 0.
    const size_t count =
        std::min<size_t>(static_cast<size_t>(std::max(speeds.SourceCount, 0)), speeds.Rows.size());
    for (size_t i = 0; i < count; ++i) {
        const TSpeedInfo& row = speeds.Rows[i];
        TSourceTextInfo source;
        // A row with an address is a server source; a row without one is a peer.
        source.Server = !row.Address.empty();
        source.Url = row.Address;
        source.PeerIP = row.OutsideIp;
        source.PeerPort = row.OutsidePort;
        source.UserID = row.UserId;
        source.NatType = row.NatType;
        source.State = row.State;
        source.CurrentSpeed = row.CurrentSpeed;
        source.BytesReceived = row.BytesReceived;
        // Appends to the caller's vector and never clears it first.
        sources.push_back(std::move(source));
    }
    return true;
}

bool TCoreTaskList::BlockStates(uint32_t handle, std::vector<uint8_t>& states) {
    auto lock = tasks_.LockTaskList();
    const std::shared_ptr<TDownTask> task = tasks_.FindTask(handle);
    if (!task) return false;
    TTaskGuard taskLock(*task);
    // A task whose files are not created yet has no segments to report, so it yields false.
    if (!task->FilesCreated()) return false;
    TFileManager& storage = task->Storage();
    // Appends one state byte per segment, in segment order.
    for (int32_t i = 0; i < storage.SegmentCount(); ++i)
        states.push_back(storage.Segment(i).State);
    return true;
}

int32_t TCoreTaskList::UploadCount() {
    return tasks_.UploadCount();
}

bool TCoreTaskList::UploadInfo(uint32_t handle, TUploadTextInfo& info) {
    auto lock = tasks_.LockUploadList();
    // The raw pointer is used only while the upload list's lock is held.
    TUpTask* upload = tasks_.FindUpload(handle);
    if (upload == nullptr) return false;
    fillUploadInfo(*upload, info);
    return true;
}

bool TCoreTaskList::UploadInfoByIndex(int32_t index, uint32_t& handle, TUploadTextInfo& info) {
    auto lock = tasks_.LockUploadList();
    TUpTask* upload = tasks_.UploadByIndex(index);
    if (upload == nullptr) return false;
    handle = upload->Handle;
    fillUploadInfo(*upload, info);
    return true;
}

}  // namespace sorrel
