// TThreadTimer, a periodic timer on its own thread, and ProcessMessagesDelay, a wait that keeps a
// window thread's messages flowing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sorrel {

// The message pump that ProcessMessagesDelay runs between its sleeps. Only the desktop client sets
// one; elsewhere the wait is a plain sleep.
void SetMessagePump(std::function<void()> pump);

// Waits about n milliseconds in n / 10 rounds of 10 ms, running the message pump after each;
// n below 10 returns at once.
void ProcessMessagesDelay(int64_t n);

class TThreadTimer {
public:
    using TNotifyEvent = std::function<void(TThreadTimer& sender)>;

    TThreadTimer() = default;
    ~TThreadTimer();
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    void SetOnTimer(TNotifyEvent event);
    void SetInterval(int64_t milliseconds);
    // The timer thread's name (platform/ThreadName.h); set before it is enabled.
    void SetName(std::string name);
    int64_t Interval() const { return interval_.load(); }

    // True starts the timer thread (again, when an earlier one has ended). False stops it: when the
    // event is running on another thread, waits until it has returned, so no call follows and none
    // is still running when SetEnabled(false) returns.
    void SetEnabled(bool value);
    bool Enabled() const { return enabled_.load(); }
    // Runs the event as soon as the timer thread is free instead of at the end of the interval; the
    // next interval counts from that call. Does nothing while the timer is disabled.
    void Trigger();
    bool Busy() const { return busy_.load(); }
    // An exception escaping the event is logged and counted (common/WorkerGuard.h); the timer keeps
    // running. LastFailure is the text of the latest one, empty when none has happened.
    int64_t Failures() const { return failures_.load(); }
    std::string LastFailure() const;

private:
    void execute();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    TNotifyEvent event_;
    std::atomic<int64_t> interval_{1000};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> busy_{false};
    bool triggered_ = false;  // guarded by lock_
    std::atomic<int64_t> failures_{0};
    std::string lastFailure_;  // guarded by lock_
    std::string name_;         // guarded by lock_
    std::thread thread_;
};

}  // namespace sorrel
