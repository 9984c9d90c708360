// TCoreTaskList: the task manager as the client command handlers see it. Every handle is looked up
// under the download list's lock and the task is read under its own lock while that lock is held; the
// handlers get copies only.
#pragma once

#include "service/ClientCommands.h"

namespace sorrel {

class TTaskManager;

class TCoreTaskList final : public TClientCommandTasks {
public:
    explicit TCoreTaskList(TTaskManager& tasks) : tasks_(tasks) {}

    int32_t TaskCount() override;
    int32_t RunningCount() override;
    uint32_t AddDownTask(TDownTaskParam& param) override;
    void DeleteDownTask(uint32_t handle, bool deleteFiles) override;
    void StartDownTask(uint32_t handle) override;
    void StopDownTask(uint32_t handle) override;
    void StartAllTasks() override;
    void StopAllTasks() override;
    void ClearFinishedTasks() override;
    int32_t ImportTask(const std::string& indexFile) override;
    bool MoveTask(uint32_t handle, uint32_t direction, int32_t& newIndex) override;

    bool TaskInfo(uint32_t handle, TTaskTextInfo& info) override;
    bool TaskInfoByIndex(int32_t index, uint32_t& handle, TTaskTextInfo& info) override;
    int32_t SourceCount(uint32_t handle) override;
    bool SourceInfos(uint32_t handle, std::string& fileName, std::vector<TSourceTextInfo>& sources) override;
    bool BlockStates(uint32_t handle, std::vector<uint8_t>& states) override;

    int32_t UploadCount() override;
    bool UploadInfo(uint32_t handle, TUploadTextInfo& info) override;
    bool UploadInfoByIndex(int32_t index, uint32_t& handle, TUploadTextInfo& info) override;

private:
    TTaskManager& tasks_;
};

}  // namespace sorrel
