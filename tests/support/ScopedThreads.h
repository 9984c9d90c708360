// ScopedThreads: the threads a test starts, joined on every way out of the scope. A failed fatal
// assertion or an exception while they run then fails the test instead of ending the whole process (a
// joinable std::thread destroyed calls std::terminate). The release action, when given, runs once before
// the join, so threads that wait for the test's word (a stop flag, a closed socket) are let go first.
//
// Declare it after everything its threads use: it is destroyed, and so joined, before those are.
#pragma once

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace sorrel::test {

class ScopedThreads {
public:
    explicit ScopedThreads(std::function<void()> release = {}) : release_(std::move(release)) {}
    ~ScopedThreads() { Join(); }
    ScopedThreads(const ScopedThreads&) = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;

    template <class F>
    void Start(F&& body) {
        threads_.emplace_back(std::forward<F>(body));
    }
    // Releases the threads (once) and waits for every one of them.
    void Join() {
        if (release_) std::exchange(release_, {})();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    size_t Size() const { return threads_.size(); }

private:
    std::function<void()> release_;
    std::vector<std::thread> threads_;
};

}  // namespace sorrel::test
