// TThreadEvent: a thread whose whole body is one callback, with a stop request the body polls.
// An exception escaping the body ends the thread, not the process: it becomes the thread's failure
// (Failed, FailureText) under the policy of common/WorkerGuard.h.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sorrel {

class TThreadEvent {
public:
    using TNotifyEvent = std::function<void(TThreadEvent& sender)>;

    TThreadEvent() = default;
    explicit TThreadEvent(TNotifyEvent body) : OnExecute(std::move(body)) {}
    // Asks the body to stop and waits for it: a thread never outlives its owner.
    ~TThreadEvent();
    TThreadEvent(const TThreadEvent&) = delete;
    TThreadEvent& operator=(const TThreadEvent&) = delete;

    // Assigned before Start; a thread started without a body ends at once.
    TNotifyEvent OnExecute;
    // Assigned before Start: the thread's end event, run on the thread after the body has returned
    // (also without a body). It must not free this object: the thread still ends after it.
    TNotifyEvent OnTerminate;

    // Runs the body once on a new thread; false when already started.
    bool Start();
    void RequestStop() { stopRequested_.store(true, std::memory_order_release); }
    bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // True when the body ended by an exception; FailureText is then its text.
    bool Failed() const;
    std::string FailureText() const;
    // Waits until the body has returned; does nothing when called from the thread itself.
    void WaitFor();

private:
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex failureLock_;
    std::string failure_;  // guarded by failureLock_
};

}  // namespace sorrel
