#include "service/manager/FTPThread.h"

#include <chrono>

#include "platform/ExceptionName.h"
#include "platform/ThreadName.h"
#include "platform/Tick.h"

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

TFTPThread::TFTPThread(TSchedulerHost& host) : host_(host) {}

TFTPThread::~TFTPThread() {
    Terminate();
    WaitFor();
}

void TFTPThread::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { execute(); });
}

void TFTPThread::Terminate() {
    host_.SchedulerWake().SetAndNotify(terminated_);
}

void TFTPThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TFTPThread::stopRequested() const {
    const std::atomic<bool>* stop = host_.SchedulerStop();
    return terminated_.load() || (stop && stop->load());
}

void TFTPThread::pause() {
    // A queued block or datagram to send cuts the pause short: a peer's next request batch goes out on
    // the step that takes the block, so waiting out the poll would cost a poll period per round trip.
    host_.SchedulerWake().PauseFor(std::chrono::milliseconds(kPollMs), [this] { return terminated_.load(); });
}

void TFTPThread::rest(uint32_t last) {
    const uint32_t passed = GetTickCount() - last;
    const uint32_t second = host_.SchedulerSecond();
    if (passed > second) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(second - passed + 1);
    host_.SchedulerWake().RestUntil(until, [this] { return terminated_.load(); });
}

void TFTPThread::restAfter(uint32_t last, int quietSeconds) {
    if (quietSeconds < kQuietSecondsBeforeSleep || host_.SchedulerWatching()) {
        rest(last);
        return;
    }
    if (const uint32_t due = host_.SchedulerNextDueMs(); due > 0) {
        host_.SchedulerWake().RestUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(due),
                                        [this] { return terminated_.load(); });
        return;
    }
    host_.SchedulerWake().RestUntilWoken([this] { return terminated_.load(); });
}

void TFTPThread::execute() {
    NameThisThread("scheduler");
    uint32_t last = GetTickCount();
    bool networkUp = true;
    int passes = 0;
    int quietSeconds = 0;  // seconds in a row whose work ran with nothing to do
    while (!stopRequested()) {
        host_.SchedulerWake().Arm();
        host_.SchedulerStep();
        if (GetTickCount() - last <= host_.SchedulerSecond()) {
            if (host_.SchedulerMayRest()) {
                restAfter(last, quietSeconds);
            } else {
                quietSeconds = 0;
                pause();
            }
            continue;
        }
        const bool quietBefore = host_.SchedulerMayRest();
        passes = (passes + 1) % kIndexSaveEvery;
        host_.SchedulerSecondTick(networkUp, passes);
        if (terminated_) break;
        // The next second is counted from when this one was due, not from when its work ended, so a
        // late pass does not stretch every later second (the budgets are per second); after a long
        // stall it starts afresh instead of refilling several times in a row.
        const uint32_t now = GetTickCount();
        last = now - last >= 2 * host_.SchedulerSecond() ? now : last + host_.SchedulerSecond();
        if (host_.SchedulerMayRest()) {
            quietSeconds = quietBefore ? quietSeconds + 1 : 0;
            restAfter(last, quietSeconds);
        } else {
            quietSeconds = 0;
            pause();
        }
    }
}

}  // namespace sorrel
