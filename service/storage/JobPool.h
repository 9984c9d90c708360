// TJobPool: a fixed number of worker threads that run queued jobs in order of arrival. Owners that
// must wait for their own jobs count them themselves; the pool only bounds how many run at once.
// A job's exception is the job's own failure: one that escapes is logged (common/WorkerGuard.h) and
// the worker takes the next job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorrel {

class TJobPool {
public:
    // name: the workers' thread name (platform/ThreadName.h).
    explicit TJobPool(int threads, std::string name = {});
    // Runs the jobs still queued, then joins the workers.
    ~TJobPool();
    TJobPool(const TJobPool&) = delete;
    TJobPool& operator=(const TJobPool&) = delete;

    void Submit(std::function<void()> job);
    int Threads() const { return int(workers_.size()); }

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace sorrel
