/*
 * Lets any thread queue closures for one draining thread. Post appends under lock_, wakes
 * condition-variable waiters, and signals an eventfd when a waiter is blocked in poll. Drain swaps
 * the whole queue out and runs it unlocked.
 */
#include "service/manager/MainThreadQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace sorrel {

// Non-blocking, so the clearing read cannot stall when nothing was written.
TMainThreadQueue::TMainThreadQueue() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TMainThreadQueue::Post(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    posted_.notify_all();
    // Sequentially consistent with the waiter's flag: either it sees the work before it polls, or this
    // sees it polling and signals the event.
    if (polling_.load() && event_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(event_.Get(), &one, sizeof one);
    }
}

size_t TMainThreadQueue::Drain() {
    std::deque<std::function<void()>> taken;
    {
        std::lock_guard guard(lock_);
        // Work that these items post waits for the next Drain.
        taken.swap(work_);
    }
    for (auto& work : taken)
        if (work) work();
    return taken.size();
}

size_t TMainThreadQueue::WaitAndDrain(int timeoutMs) {
    {
        std::unique_lock guard(lock_);
        const auto posted = [this] { return !work_.empty(); };
        if (timeoutMs < 0)
            posted_.wait(guard, posted);
        else
            posted_.wait_for(guard, std::chrono::milliseconds(timeoutMs), posted);
    }
    return Drain();
}

size_t TMainThreadQueue::WaitAndDrain(int timeoutMs, int wakeFd) {
    // Without a descriptor or an event, it falls back to the condition-variable wait.
    if (wakeFd < 0 || !event_) return WaitAndDrain(timeoutMs);
    // Raised before checking the queue, so a Post that lands after the check writes to the event.
    polling_.store(true);
    bool ready = false;
    {
        std::lock_guard guard(lock_);
        ready = !work_.empty();
    }
    if (!ready) {
        pollfd fds[2] = {{event_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
    }
    polling_.store(false);
    uint64_t count = 0;
    // Resets the eventfd counter to zero, so a leftover signal does not end the next poll early.
    [[maybe_unused]] const ssize_t n = ::read(event_.Get(), &count, sizeof count);  // clears it
    return Drain();
}

size_t TMainThreadQueue::Pending() const {
    std::lock_guard guard(lock_);
    return work_.size();
}

}  // namespace sorrel
