// TTaskListWriter: the one writer of the task list file while the task manager is active. Changes are
// queued from any thread (often under the download-list or a task's lock) and written by a thread of
// its own, off every lock but the list file's: changes made within a few milliseconds of each other
// share one read, one replace and one sync. A caller that promises durability (the answer to an add)
// waits on its ticket after releasing its locks.
//
// A full disk: the list's folder keeps a small reserve file (kReserveFile, as large as the list and
// then some) while there is room. A write that fails for want of space and removes a line gives the
// reserve back and tries once more at once: a person deletes a download to make room, and the line's
// removal must fit before its files may go. The reserve is made again by a later write.
//
// Failure contract: nothing raises. A write that fails (a full disk) keeps its changes queued and is
// tried again every RetryMs; waiters on the changes it covered are told false at once, so the caller
// can fail its task with the reason. Changes are applied in the order they were queued.
//
// Lock order: the queue's own lock is a leaf. The writer thread holds nothing while a change writes its
// index (which may take that task's lock), then takes the list file lock (DownListLock) alone; it never
// takes the download-list lock. So nobody may wait on a ticket while holding a task's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/storage/TaskListFile.h"

namespace sorrel {

class TTaskListWriter {
public:
    static constexpr int kCoalesceMs = 2;
    static constexpr int kRetryMs = 1000;
    static constexpr const char* kReserveFile = "DownTask.reserve";
    static constexpr int64_t kReserveSlack = 64 * 1024;

    // path: the list file (read at each write); fileLock: held around each read-change-replace;
    // deleted: told each file a change deleted once the list no longer names it; beforeList: run in
    // each write before the list is replaced (0, or an errno that fails the write and keeps it queued).
    TTaskListWriter(std::function<std::string()> path, std::mutex& fileLock,
                    std::function<void(const std::string&)> deleted = {},
                    std::function<int()> beforeList = {});
    // Writes what is queued (one try), then ends the thread.
    ~TTaskListWriter();
    TTaskListWriter(const TTaskListWriter&) = delete;
    TTaskListWriter& operator=(const TTaskListWriter&) = delete;

    // Queues a change; its ticket (never 0). An add of a line whose last queued change is an add of the
    // same line is that change again (the index it writes is the newer one): a task stopped and
    // started over and over queues one change, not one a stop.
    uint64_t Queue(TTaskListChange change);
    // The ticket of the last change queued so far (0 when none).
    uint64_t LastTicket();
    // Waits until every change up to ticket is on disk (true) or the write that covered it failed
    // (false). Must not be called with the list file lock held.
    bool Wait(uint64_t ticket);
    // Runs `done` once every change up to ticket is on disk (true) or the write that covered it failed
    // (false), without waiting: on the writer's thread after that write, with no lock held, or here and
    // now when that is already known. What is still waiting when the writer ends runs then, false unless
    // the last flush wrote it. `done` must not call back into the writer's waits.
    void WhenWritten(uint64_t ticket, std::function<void(bool written)> done);
    // Writes everything queued on the caller's thread (at deactivation); true when it all reached disk.
    bool Flush();
    // Writes done and syncs made, for tests and benchmarks.
    uint64_t Writes();
    // Changes queued and not yet taken by a write (for tests and diagnostics).
    size_t Queued();

private:
    void run();
    // Under lock_: the ticket of the queued add that `change` repeats (taking its index write over), or 0.
    uint64_t mergeAdd(TTaskListChange& change);
    // Writes one batch; true on success.
    bool writeBatch(std::deque<std::pair<uint64_t, TTaskListChange>>& batch);
    // The reserve beside the list at path: made (or grown) when there is room, given back for a removal.
    static void keepReserve(const std::string& path);
    static bool giveReserveBack(const std::string& path);
    using TWhenWritten = std::vector<std::pair<std::function<void(bool)>, bool>>;
    // Under lock_: what a written (or failed) batch changes; a failed one goes back to the queue's front.
    // The completions it made due, to run once lock_ is released.
    TWhenWritten batchWritten(std::deque<std::pair<uint64_t, TTaskListChange>>& batch, bool ok);
    // Under lock_: the completions whose ticket is now written or failed.
    TWhenWritten takeDue(bool all);
    static void runDue(TWhenWritten& due);

    std::function<std::string()> path_;
    std::mutex& fileLock_;
    std::function<void(const std::string&)> deleted_;
    std::function<int()> beforeList_;
    std::mutex lock_;  // leaf: the queue and the tickets
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::pair<uint64_t, TTaskListChange>> queue_;
    std::vector<std::pair<uint64_t, std::function<void(bool)>>> whenWritten_;
    uint64_t queued_ = 0;
    uint64_t durable_ = 0;
    uint64_t failedUpTo_ = 0;  // the last ticket a failed write covered
    uint64_t writes_ = 0;
    bool writing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sorrel
