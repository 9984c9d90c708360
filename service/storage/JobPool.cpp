#include "service/storage/JobPool.h"

#include <algorithm>

#include "common/WorkerGuard.h"
#include "platform/ThreadName.h"

namespace sorrel {

TJobPool::TJobPool(int threads, std::string name) {
    threads = std::max(threads, 1);
    for (int i = 0; i < threads; ++i)
        workers_.emplace_back([this, name] {
            NameThisThread(name);
            run();
        });
}

TJobPool::~TJobPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void TJobPool::Submit(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TJobPool::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        // A job reports its own failure; one that escapes is logged and the worker goes on.
        RunGuarded("TJobPool", job);
        guard.lock();
    }
}

}  // namespace sorrel
