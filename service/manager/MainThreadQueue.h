// TMainThreadQueue: work handed to the service's main thread. Any thread posts; whoever runs the main
// loop drains it (the core's 10 ms loop, or a test). Work runs in the order it was posted, outside the
// queue's lock, so a work item may post more work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/UniqueFd.h"

namespace sorrel {

class TMainThreadQueue {
public:
    TMainThreadQueue();
    // Work still queued is dropped without running.
    ~TMainThreadQueue() = default;
    TMainThreadQueue(const TMainThreadQueue&) = delete;
    TMainThreadQueue& operator=(const TMainThreadQueue&) = delete;

    void Post(std::function<void()> work);
    // Runs what is queued now (not what that work posts); the number of items run.
    size_t Drain();
    // Waits up to timeoutMs (negative: until work is posted) for work, then drains; the number of items
    // run.
    size_t WaitAndDrain(int timeoutMs);
    // The same, also returning when the descriptor becomes readable (the stop signals), so a loop can
    // sleep long and still answer at once.
    size_t WaitAndDrain(int timeoutMs, int wakeFd);
    size_t Pending() const;

private:
    mutable std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> work_;
    TUniqueFd event_;                   // readable while work was posted to a waiter on descriptors
    std::atomic<bool> polling_{false};  // such a waiter is there: Post signals the event
};

}  // namespace sorrel
