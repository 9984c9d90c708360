#include "service/FTPThread.h"

#include <chrono>

#include "platform/ExceptionName.h"
#include "platform/ThreadName.h"
#include "platform/Tick.h"
#include "service/TaskManager.h"

namespace sorrel {

void TSchedulerWake::Wake() {
    requested_.store(true);
    // Both flags are sequentially consistent: either the sleeper sees the request before it sleeps,
    // or this sees it resting and wakes it under the lock.
    if (!resting_.load()) return;
    std::lock_guard guard(lock_);
    cv_.notify_all();
}

void TSchedulerWake::SetAndNotify(std::atomic<bool>& flag) {
    {
        std::lock_guard guard(lock_);
        flag.store(true);
    }
    cv_.notify_all();
}

void TSchedulerWake::PauseFor(std::chrono::milliseconds time, const std::function<bool()>& ended) {
    std::unique_lock guard(lock_);
    resting_.store(true);
    cv_.wait_for(guard, time, [&] { return requested_.load() || ended(); });
    resting_.store(false);
}

void TSchedulerWake::RestUntil(std::chrono::steady_clock::time_point until,
                               const std::function<bool()>& ended) {
    std::unique_lock guard(lock_);
    resting_.store(true);
    rests_.fetch_add(1);
    cv_.wait_until(guard, until, [&] { return requested_.load() || ended(); });
    resting_.store(false);
}

void TSchedulerWake::RestUntilWoken(const std::function<bool()>& ended) {
    std::unique_lock guard(lock_);
    resting_.store(true);
    rests_.fetch_add(1);
    sleeps_.fetch_add(1);
    cv_.wait(guard, [&] { return requested_.load() || ended(); });
    resting_.store(false);
}

TFTPThread::TFTPThread(TTaskManager& manager) : manager_(manager) {}

TFTPThread::~TFTPThread() {
    Terminate();
    WaitFor();
}

void TFTPThread::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { execute(); });
}

void TFTPThread::Terminate() {
    manager_.SchedulerWake().SetAndNotify(terminated_);
}

void TFTPThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TFTPThread::stopRequested() const {
    const std::atomic<bool>* stop = manager_.StopFlag();
    return terminated_.load() || (stop && stop->load());
}

void TFTPThread::pause() {
    // A queued block or datagram to send cuts the pause short: a peer's next request batch goes out on
    // the step that takes the block, so waiting out the poll would cost a poll period per round trip.
    manager_.SchedulerWake().PauseFor(std::chrono::milliseconds(kPollMs),
                                      [this] { return terminated_.load(); });
}

void TFTPThread::rest(uint32_t last) {
    const uint32_t passed = GetTickCount() - last;
    const uint32_t second = manager_.SchedulerSecond();
    if (passed > second) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(second - passed + 1);
    manager_.SchedulerWake().RestUntil(until, [this] { return terminated_.load(); });
}

void TFTPThread::restAfter(uint32_t last, int quietSeconds) {
    if (quietSeconds < kQuietSecondsBeforeSleep || manager_.WatchingMissingFolders()) {
        rest(last);
        return;
    }
    manager_.SchedulerWake().RestUntilWoken([this] { return terminated_.load(); });
}

void TFTPThread::execute() {
    NameThisThread("scheduler");
    uint32_t last = GetTickCount();
    bool networkUp = true;
    int passes = 0;
    int quietSeconds = 0;  // seconds in a row whose work ran with nothing to do
    while (!stopRequested()) {
        manager_.SchedulerWake().Arm();
        manager_.runReported("ThreadExecute", [&] { manager_.Pump(); });
        if (manager_.UploadBudget().load() > 0)
            manager_.runReported("ThreadExecute", [&] { manager_.DrainSendQueue(); });
        if (GetTickCount() - last <= manager_.SchedulerSecond()) {
            if (manager_.SchedulerMayRest()) {
                restAfter(last, quietSeconds);
            } else {
                quietSeconds = 0;
                pause();
            }
            continue;
        }
        const bool quietBefore = manager_.SchedulerMayRest();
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
        if (manager_.SchedulerMayRest()) {
            quietSeconds = quietBefore ? quietSeconds + 1 : 0;
            restAfter(last, quietSeconds);
        } else {
            quietSeconds = 0;
            pause();
        }
    }
}

}  // namespace sorrel
