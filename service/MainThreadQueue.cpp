/*
 * Collects work posted from any thread and runs it on the thread that calls Drain or WaitAndDrain.
 */
#include "service/MainThreadQueue.h"

#include <chrono>

namespace sorrel {

void TMainThreadQueue::Post(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    posted_.notify_all();
}

size_t TMainThreadQueue::Drain() {
    std::deque<std::function<void()>> taken;
    {
        std::lock_guard guard(lock_);
        // Swapping the queue out lets the work run without the lock. Work posted while it runs
        // waits for the next drain.
        taken.swap(work_);
    }
    for (auto& work : taken)
        if (work) work();
    // Empty functions are skipped but still counted.
    return taken.size();
}

size_t TMainThreadQueue::WaitAndDrain(int timeoutMs) {
    {
        std::unique_lock guard(lock_);
        // Returns on a post or at the timeout, and then drains whatever is queued.
        posted_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !work_.empty(); });
    }
    return Drain();
}

size_t TMainThreadQueue::Pending() const {
    std::lock_guard guard(lock_);
    return work_.size();
}

}  // namespace sorrel
