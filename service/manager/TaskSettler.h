// TTaskSettler: the threads that do the waiting part of a task's stop or removal (joining its workers
// and resolvers, writing out its cache, syncing its data file, saving its index and list line), so the
// command that asked for it answers at once and nothing waits for the disk under the download-list lock
// or a task's lock.
//
// Order: the jobs of one task (its key) run one after another in the order they were posted (a stop
// then a delete of the same task); jobs of different tasks run side by side on up to `threads` threads,
// so the syncs of a stop-all overlap.
//
// Failure contract: nothing raises. A job's escaping exception is logged (common/WorkerGuard.h) and the
// next job runs. Idle threads sleep on a condition: no wake-ups without work.
//
// Threads: Post from any thread, also under the download-list or a task's lock (the queue's lock is a
// leaf). Drain must not be called under those locks (the jobs take them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sorrel {

class TTaskSettler {
public:
    explicit TTaskSettler(int threads);
    // Runs what is queued, then joins the threads.
    ~TTaskSettler();
    TTaskSettler(const TTaskSettler&) = delete;
    TTaskSettler& operator=(const TTaskSettler&) = delete;

    // Queues a job behind the jobs of the same key.
    void Post(const void* key, std::function<void()> job);
    // Waits until every job posted so far has run.
    void Drain();
    // Jobs queued or running.
    size_t Pending();

private:
    struct TJob {
        const void* Key;
        std::function<void()> Work;
    };
    void run();

    std::mutex lock_;  // leaf
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<TJob> jobs_;
    std::set<const void*> busy_;  // keys whose job runs now
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sorrel
