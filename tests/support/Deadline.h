// PollUntil: waits for a condition that nothing can signal (a flag set by another thread, a counter of
// a server), looking every millisecond, and gives up at a deadline so a fault fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace sorrel::test {

// True when pred() held before the limit ran out.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sorrel::test
