// TFTPThread: the task manager's scheduler. Every 5 ms one scheduler step (TTaskManager::Pump) and,
// when the upload budget allows, the send queue; once a "second" (1000 ms unless the manager's test
// seam says otherwise) the budgets are refilled (SecondTick) and the network state is checked (tasks
// that were running restart when it comes back); every 2nd second idle uploads are dropped and every
// 30th the indexes of downloading tasks are saved.
//
// Stopping: Terminate asks the loop to end and wakes its sleep; WaitFor joins. The owner joins it
// without holding the download-list lock (a step in progress needs that lock to finish). An
// exception in a step ends that step only and is reported through the manager's OnLogInfoOutput.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/CmdStreamClass.h"

namespace sorrel {

class TTaskManager;

class TFTPThread {
public:
    static constexpr uint32_t kPollMs = 5;
    static constexpr int kIdleUploadEvery = 2;
    static constexpr int kIndexSaveEvery = 30;

    explicit TFTPThread(TTaskManager& manager);
    // Terminates and joins.
    ~TFTPThread();
    TFTPThread(const TFTPThread&) = delete;
    TFTPThread& operator=(const TFTPThread&) = delete;

    void Start();
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    void WaitFor();
    // Scratch for the peer code's replies; used only on this thread.
    TCmdStream& Scratch() { return scratch_; }

private:
    void execute();
    // Sleeps kPollMs or until terminated.
    void pause();
    bool stopRequested() const;

    TTaskManager& manager_;
    TCmdStream scratch_;
    std::atomic<bool> terminated_{false};
    std::mutex sleepLock_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace sorrel
