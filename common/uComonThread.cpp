/*
 * Runs a callback periodically on its own thread and offers a sleep that keeps a message pump
 * turning. The timer thread holds lock_ except while the event runs; setters and Trigger change
 * state under lock_ and wake it through changed_.
 */
#include "common/uComonThread.h"

#include <chrono>

#include "common/WorkerGuard.h"
#include "platform/ThreadName.h"
#include "platform/WaitRules.h"

namespace sorrel {
namespace {

struct Pump {
    std::mutex lock;
    std::function<void()> pump;
};

Pump& pump() {
    static Pump p;
    return p;
}

void runPump() {
    std::function<void()> f;
    {
        std::lock_guard guard(pump().lock);
        // Copied under the lock and called outside it, so the pump may itself call SetMessagePump
        // without blocking on the non-recursive mutex.
        f = pump().pump;
    }
    if (f) f();
}

}  // namespace

void SetMessagePump(std::function<void()> f) {
    std::lock_guard guard(pump().lock);
    pump().pump = std::move(f);
}

void ProcessMessagesDelay(int64_t n) {
    // n = 25 gives two rounds, about 20 ms; zero or negative n gives none.
    for (int64_t i = 0; i < n / 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runPump();
    }
}

TThreadTimer::~TThreadTimer() {
    SetEnabled(false);
}

std::string TThreadTimer::LastFailure() const {
    std::lock_guard guard(lock_);
    return lastFailure_;
}

void TThreadTimer::SetOnTimer(TNotifyEvent event) {
    std::lock_guard guard(lock_);
    event_ = std::move(event);
}

void TThreadTimer::SetInterval(int64_t milliseconds) {
    interval_.store(milliseconds < 0 ? 0 : milliseconds);
    // The wait in progress keeps the deadline it computed, so a new interval applies from the next
    // round.
    changed_.notify_all();
}

void TThreadTimer::SetName(std::string name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

void TThreadTimer::Trigger() {
    {
        std::lock_guard guard(lock_);
        if (!enabled_.load()) return;
        // Several Triggers during one event call collapse into one extra call right after it.
        triggered_ = true;
    }
    changed_.notify_all();
}

void TThreadTimer::SetEnabled(bool value) {
    const bool onTimerThread = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
    if (value) {
        std::unique_lock guard(lock_);
        if (enabled_.load()) return;
        enabled_.store(true);
        // The lock is released for the join because the ending thread must take lock_ to leave its
        // wait.
        if (thread_.joinable()) {
            // An earlier thread has been told to end; wait for it before starting the next.
            guard.unlock();
            if (!onTimerThread) CheckedJoin(thread_, "A timer thread join");
            guard.lock();
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { execute(); });
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (!enabled_.load() && !thread_.joinable()) return;
        enabled_.store(false);
    }
    changed_.notify_all();
    // Joining from the event itself would wait forever; the loop ends after the event returns.
    if (!onTimerThread && thread_.joinable()) CheckedJoin(thread_, "A timer thread join");
}

void TThreadTimer::execute() {
    std::unique_lock guard(lock_);
    NameThisThread(name_);
    for (;;) {
        // Sleep measured from the end of the previous call; a disable wakes the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_.load());
        changed_.wait_until(guard, deadline, [&] {
            return !enabled_.load() || triggered_ || std::chrono::steady_clock::now() >= deadline;
        });
        if (!enabled_.load()) return;
        triggered_ = false;
        // Copied so that SetOnTimer during the call leaves the running event alone; the lock is
        // dropped for the call so the event may call the setters, Trigger and SetEnabled.
        TNotifyEvent event = event_;
        if (!event) continue;
        busy_.store(true);
        guard.unlock();
        // A failing event must not stop the timer.
        std::string failure;
        RunGuarded(
            "TThreadTimer", [&] { event(*this); }, [&](const std::string& reason) { failure = reason; });
        busy_.store(false);
        guard.lock();
        if (!failure.empty()) {
            lastFailure_ = std::move(failure);
            failures_.fetch_add(1);
        }
    }
}

}  // namespace sorrel
