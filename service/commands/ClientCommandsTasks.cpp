/*
 * Passes the client's commands through to TTaskManager and turns tasks and uploads into plain
 * copies (TTaskTextInfo, TUploadTextInfo, TSourceTextInfo) for the reply texts. A download is
 * found under the list lock and returned as a shared pointer, then read under the task's own lock
 * once the list lock is gone. TaskInfoByIndex is the one download read that takes the list lock
 * itself, because the index and the handle must come from the same list. Uploads come back as raw
 * pointers, so each upload is read completely while the upload-list lock is held.
 */
#include "service/commands/ClientCommandsTasks.h"

#include "platform/Tick.h"

namespace sorrel {

int32_t TTaskManagerCommands::TaskCount() {
    return manager_.TaskCount();
}

int32_t TTaskManagerCommands::RunningCount() {
    return manager_.RunningCount();
}

uint32_t TTaskManagerCommands::AddDownTask(TDownTaskParam& param) {
    // Not under an outer hold of the list lock: the add frees replaced tasks after releasing it.
    uint32_t handle = 0;
    const auto task = manager_.AddDownTask(param, std::string(), &handle);
    // The manager reports the handle through the out parameter. A null task means the add failed,
    // and the caller then gets 0 instead of whatever handle was written.
    return task ? handle : 0;
}

uint32_t TTaskManagerCommands::AddDownTaskThen(TDownTaskParam& param, std::function<void(bool kept)> listed) {
    uint32_t handle = 0;
    // Unlike AddDownTask, the handle is passed by reference, and the callback is moved into the
    // manager, which decides when to run it.
    const auto task = manager_.AddDownTaskThen(param, std::string(), handle, std::move(listed));
    return task ? handle : 0;
}

void TTaskManagerCommands::DeleteDownTask(uint32_t handle, bool deleteFiles) {
    manager_.DeleteDownTask(handle, deleteFiles);
}

void TTaskManagerCommands::StartDownTask(uint32_t handle) {
    manager_.StartDownTask(handle);
}

void TTaskManagerCommands::StopDownTask(uint32_t handle) {
    manager_.StopDownTask(handle);
}

void TTaskManagerCommands::StartAllTasks() {
    manager_.StartAllTasks();
}

void TTaskManagerCommands::StopAllTasks() {
    manager_.StopAllTasks();
}

void TTaskManagerCommands::ClearFinishedTasks() {
    manager_.ClearFinishedTasks();
}

int32_t TTaskManagerCommands::ImportTask(const std::string& indexFile) {
    return manager_.ImportTask(indexFile);
}

int32_t TTaskManagerCommands::ImportTaskThen(const std::string& indexFile, std::function<void()> listed) {
    return manager_.ImportTaskThen(indexFile, std::move(listed));
}

bool TTaskManagerCommands::MoveTask(uint32_t handle, uint32_t direction, int32_t& newIndex) {
    // The manager's result is stored even when it is negative, so on failure the caller gets false
    // and also a negative index.
    newIndex = manager_.MoveTask(handle, direction);
    return newIndex >= 0;
}

TTaskTextInfo TTaskManagerCommands::TaskTextInfo(TDownTask& task) {
    TTaskTextInfo info;
    // One snapshot: the state, bytes and speeds of a row are read under the task's lock together.
    task.Lock();
    // Releases the lock on every way out of this function, including an exception from any getter
    // below. It is built right after Lock, so the lock is never left held.
    struct TUnlock {
        TDownTask& task;
        ~TUnlock() { task.Unlock(); }
    } unlock{task};
    const TDownTaskParam record = task.Record();
    const TDownSpeedInfos speeds = task.SpeedInfos();
    info.DestFileName = record.DestFileName;
    info.TempFileName = record.TempFileName;
    info.MainUrl = record.MainUrl;
    info.FileSize = record.FileSize;
    info.DoneBytes = task.DoneBytes();
    info.Complete = task.Complete();
    info.State = task.State();
    info.CurrentSpeed = speeds.CurrentSpeed;
    info.SourceCount = speeds.SourceCount;
    // A downloading task has been started, and its statistics count its remaining time from then.
    info.HasStartTime = info.State == tsDownloading;
    info.RemainingSeconds = task.RemainingSeconds();
    info.ErrorText = task.ErrorText();
    // Read under the same lock as the rest, so the check progress matches the state in this
    // snapshot.
    info.CheckPercent = task.Storage().CheckProgress();
    // Why it stopped going on is news only while it does not run; a failed task's own error text (a full
    // disk, a refused code) is its reason when no source gave one.
    if (info.State != tsDownloading && info.State != tsVerifying && info.State != tsFinished) {
        info.FailReason = task.FailReason();
        // For example, a failed task with no source reason and the error text "disk full" gets
        // "disk full" as its FailReason.
        if (info.FailReason.empty() && info.State == tsFailed) info.FailReason = info.ErrorText;
    }
    // A download without ranges goes slower than the person may expect: the window says why.
    if (info.State == tsDownloading && task.WholeOnly()) info.FailReason = TDownTask::kWholeOnlyText;
    info.BrenmoorHash = record.BrenmoorHash;
    info.RefererUrl = record.RefererUrl;
    info.DownType = record.DownType;
    // The task's own creation time is used when it is set. A 0 falls back to the time stored in
    // the record.
    info.CreateTime = task.CreateTime() != 0 ? task.CreateTime() : record.CreateTime;
    info.AverageSpeed = task.AverageSpeed();
    info.IndexFileName = record.IndexFileName;
    info.ResType = record.ResType;
    return info;
}

bool TTaskManagerCommands::TaskInfo(uint32_t handle, TTaskTextInfo& info) {
    // Found under the list lock, read after it: a task's lock is never waited for under the list lock.
    const auto task = manager_.FindTask(handle);
    if (!task) return false;
    info = TaskTextInfo(*task);
    return true;
}

bool TTaskManagerCommands::TaskInfoByIndex(int32_t index, uint32_t& handle, TTaskTextInfo& info) {
    std::shared_ptr<TDownTask> task;
    {
        // The index and the handle are read under one hold. A move or delete in between could
        // otherwise pair this index with another task's handle.
        auto hold = manager_.LockTaskList();
        task = manager_.TaskByIndex(index);
        if (!task) return false;
        handle = manager_.TaskHandle(*task);
    }
    // Read after the scope above has closed, keeping the same rule as TaskInfo: no task lock is
    // taken under the list lock.
    info = TaskTextInfo(*task);
    // A found task whose handle is 0 still fills info, but the result is false.
    return handle != 0;
}

int32_t TTaskManagerCommands::SourceCount(uint32_t handle) {
    const auto task = manager_.FindTask(handle);
    return task ? task->SpeedInfos().SourceCount : 0;
}

bool TTaskManagerCommands::SourceInfos(uint32_t handle, std::string& fileName,
                                       std::vector<TSourceTextInfo>& sources) {
    const auto task = manager_.FindTask(handle);
    if (!task) return false;
    fileName = task->Record().FileName;
    const TDownSpeedInfos speeds = task->SpeedInfos();
    // The count is limited at both ends. A negative SourceCount gives 0, and a count above the
    // rows held is cut down, so SourceCount 5 with 3 rows gives 3.
    const auto count =
        std::min<size_t>(static_cast<size_t>(std::max(speeds.SourceCount, 0)), speeds.Rows.size());
    sources.clear();
    for (size_t i = 0; i < count; ++i) {
        const TSpeedInfo& row = speeds.Rows[i];
        TSourceTextInfo s;
        // A row with an address is a server source and is shown by its URL. Any other row is a
        // peer, shown by its IP, port and user ID.
        s.Server = !row.Address.empty();
        s.Url = row.Address;
        s.PeerIP = row.OutsideIp;
        s.PeerPort = row.OutsidePort;
        s.UserID = row.UserId;
        s.NatType = row.NatType;
        s.State = row.State;
        s.CurrentSpeed = row.CurrentSpeed;
        s.BytesReceived = row.BytesReceived;
        sources.push_back(std::move(s));
    }
    return true;
}

bool TTaskManagerCommands::BlockStates(uint32_t handle, std::vector<uint8_t>& states) {
    const auto task = manager_.FindTask(handle);
    if (!task) return false;
    // Same guard as TaskTextInfo uses, except that here the constructor takes the lock, so the
    // segment count and the states all come from one moment.
    struct TTaskHold {
        TDownTask& task;
        explicit TTaskHold(TDownTask& t) : task(t) { task.Lock(); }
        ~TTaskHold() { task.Unlock(); }
    } taskHold(*task);
    TFileManager& storage = task->Storage();
    const int32_t n = storage.SegmentCount();
    states.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        states[static_cast<size_t>(i)] = storage.SegmentState(i);
    // With no segments the vector stays empty and false is returned.
    return n > 0;
}

int32_t TTaskManagerCommands::UploadCount() {
    return manager_.UploadCount();
}

TUploadTextInfo TTaskManagerCommands::UploadTextInfo(const TUpTask& upload, uint32_t nowTick) {
    // The caller passes the tick, so the upload's info is worked out for a given moment and tests
    // can fix that moment.
    const TUpTaskInfo up = upload.GetInfo(nowTick);
    TUploadTextInfo info;
    info.FileName = up.FileName;
    info.FileSize = up.FileSize;
    info.UserID = up.PeerUserId;
    info.ServesRunningDownload = up.RunningDownload;
    info.UpBytes = up.BytesServed;
    info.AverageSpeed = up.Speed;
    info.NatType = up.NatType;
    return info;
}

bool TTaskManagerCommands::UploadInfo(uint32_t handle, TUploadTextInfo& info) {
    // This hold lasts until the copy is made, because the raw pointer is only valid while the
    // upload list stays locked.
    auto hold = manager_.LockUploadList();
    const TUpTask* upload = manager_.FindUpload(handle);
    if (upload == nullptr) return false;
    info = UploadTextInfo(*upload, GetTickCount());
    return true;
}

bool TTaskManagerCommands::UploadInfoByIndex(int32_t index, uint32_t& handle, TUploadTextInfo& info) {
    auto hold = manager_.LockUploadList();
    const TUpTask* upload = manager_.UploadByIndex(index);
    if (upload == nullptr) return false;
    // The handle comes from the upload itself, under the same hold as the info, so the two always
    // belong together.
    handle = upload->Handle;
    info = UploadTextInfo(*upload, GetTickCount());
    return true;
}

}  // namespace sorrel
