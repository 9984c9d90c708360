#include "service/manager/TaskSettler.h"

#include <algorithm>

#include "common/WorkerGuard.h"
#include "platform/ThreadName.h"
#include "platform/WaitRules.h"

namespace sorrel {

TTaskSettler::TTaskSettler(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i)
        threads_.emplace_back([this] { run(); });
}

TTaskSettler::~TTaskSettler() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void TTaskSettler::Post(const void* key, std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back({key, std::move(job)});
    }
    wake_.notify_one();
}

void TTaskSettler::Drain() {
    AssertMayWait("A wait for the task settler");
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && running_ == 0; });
}

size_t TTaskSettler::Pending() {
    std::lock_guard guard(lock_);
    return jobs_.size() + running_;
}

void TTaskSettler::run() {
    NameThisThread("task settler");
    std::unique_lock guard(lock_);
    for (;;) {
        // The first job whose key is free: a key's earlier jobs are running or ahead of it.
        auto next = jobs_.end();
        wake_.wait(guard, [&] {
            next =
                std::find_if(jobs_.begin(), jobs_.end(), [&](const TJob& j) { return !busy_.count(j.Key); });
            return next != jobs_.end() || (stopping_ && jobs_.empty());
        });
        if (next == jobs_.end()) return;
        TJob job = std::move(*next);
        jobs_.erase(next);
        busy_.insert(job.Key);
        ++running_;
        guard.unlock();
        RunGuarded("TTaskSettler", job.Work);
        job.Work = nullptr;  // what it holds (the task) is released before the key is free again
        guard.lock();
        busy_.erase(job.Key);
        --running_;
        // Another thread may wait for this key; a drain may be done.
        wake_.notify_all();
        idle_.notify_all();
    }
}

}  // namespace sorrel
