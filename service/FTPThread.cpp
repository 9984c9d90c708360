#include "service/FTPThread.h"

#include <chrono>

#include "platform/ExceptionName.h"
#include "platform/Tick.h"
#include "service/TaskManager.h"

namespace sorrel {

TFTPThread::TFTPThread(TTaskManager& manager) : manager_(manager) {}

TFTPThread::~TFTPThread() {
    Terminate();
    WaitFor();
}

void TFTPThread::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { execute(); });
}

void TFTPThread::Terminate() {
    {
        std::lock_guard guard(sleepLock_);
        terminated_ = true;
    }
    wake_.notify_all();
}

void TFTPThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TFTPThread::stopRequested() const {
    const std::atomic<bool>* stop = manager_.StopFlag();
    return terminated_.load() || (stop && stop->load());
}

void TFTPThread::pause() {
    std::unique_lock guard(sleepLock_);
    wake_.wait_for(guard, std::chrono::milliseconds(kPollMs), [this] { return terminated_.load(); });
}

void TFTPThread::execute() {
    uint32_t last = GetTickCount();
    bool networkUp = true;
    int passes = 0;
    while (!stopRequested()) {
        manager_.runReported("ThreadExecute", [&] { manager_.Pump(); });
        if (manager_.UploadBudget().load() > 0)
            manager_.runReported("ThreadExecute", [&] { manager_.DrainSendQueue(); });
        if (GetTickCount() - last <= manager_.SchedulerSecond()) {
            pause();
            continue;
        }
        manager_.runReported("ThreadExecute", [&] {
            manager_.SecondTick();
            manager_.networkCheck(networkUp);
        });
        passes = (passes + 1) % kIndexSaveEvery;
        if (passes % kIdleUploadEvery == 0)
            manager_.runReported("ThreadExecute", [&] { manager_.DropIdleUploads(); });
        if (passes == 0) manager_.runReported("ThreadExecute", [&] { manager_.SaveTaskIndexes(true); });
        if (terminated_) break;
        // The next second is counted from when this one was due, not from when its work ended, so a
        // late pass does not stretch every later second (the budgets are per second); after a long
        // stall it starts afresh instead of refilling several times in a row.
        const uint32_t now = GetTickCount();
        last = now - last >= 2 * manager_.SchedulerSecond() ? now : last + manager_.SchedulerSecond();
        pause();
    }
}

}  // namespace sorrel
