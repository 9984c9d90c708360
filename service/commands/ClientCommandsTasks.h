// TTaskManagerCommands: the task list as the client command handlers see it, over the service's
// TTaskManager. Every handle is looked up under the manager's download-list lock (the upload-list lock
// for uploads); a task is then read under its own lock after the list lock is released (the reference
// keeps it alive), so a busy task never holds up commands about other tasks. The handlers get copies.
#pragma once

#include "service/commands/ClientCommands.h"
#include "service/manager/TaskManager.h"

namespace sorrel {

class TTaskManagerCommands final : public TClientCommandTasks {
public:
    // The manager outlives this object.
    explicit TTaskManagerCommands(TTaskManager& manager) : manager_(manager) {}

    int32_t TaskCount() override;
    int32_t RunningCount() override;
    uint32_t AddDownTask(TDownTaskParam& param) override;
    uint32_t AddDownTaskThen(TDownTaskParam& param, std::function<void(bool kept)> listed) override;
    void DeleteDownTask(uint32_t handle, bool deleteFiles) override;
    void StartDownTask(uint32_t handle) override;
    void StopDownTask(uint32_t handle) override;
    void StartAllTasks() override;
    void StopAllTasks() override;
    void ClearFinishedTasks() override;
    int32_t ImportTask(const std::string& indexFile) override;
    int32_t ImportTaskThen(const std::string& indexFile, std::function<void()> listed) override;
    bool MoveTask(uint32_t handle, uint32_t direction, int32_t& newIndex) override;

    bool TaskInfo(uint32_t handle, TTaskTextInfo& info) override;
    bool TaskInfoByIndex(int32_t index, uint32_t& handle, TTaskTextInfo& info) override;
    int32_t SourceCount(uint32_t handle) override;
    bool SourceInfos(uint32_t handle, std::string& fileName, std::vector<TSourceTextInfo>& sources) override;
    bool BlockStates(uint32_t handle, std::vector<uint8_t>& states) override;

    int32_t UploadCount() override;
    bool UploadInfo(uint32_t handle, TUploadTextInfo& info) override;
    bool UploadInfoByIndex(int32_t index, uint32_t& handle, TUploadTextInfo& info) override;

    // The copies the texts are built from (public for tests).
    static TTaskTextInfo TaskTextInfo(TDownTask& task);
    static TUploadTextInfo UploadTextInfo(const TUpTask& upload, uint32_t nowTick);

private:
    TTaskManager& manager_;
};

}  // namespace sorrel
