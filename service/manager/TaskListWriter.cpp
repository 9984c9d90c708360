/*
 * Queues task list changes under tickets and writes them in batches, either on the writer's own
 * thread after a short coalescing pause or on the caller's thread in Flush. durable_ and
 * failedUpTo_ record how far the tickets have been settled. Wait blocks on them, while WhenWritten
 * callbacks are collected under lock_ and run after it is released. A failed batch goes back to
 * the front of the queue, and the run loop tries it again after kRetryMs. Around each write, a
 * reserve file beside the list is grown after a success and deleted when a removal fails for want
 * of space.
 */
#include "service/manager/TaskListWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/DebugLog.h"
#include "platform/ThreadName.h"
#include "platform/UniqueFd.h"
#include "platform/WaitRules.h"

namespace sorrel {

TTaskListWriter::TTaskListWriter(std::function<std::string()> path, std::mutex& fileLock,
                                 std::function<void(const std::string&)> deleted,
                                 std::function<int()> beforeList)
    : path_(std::move(path)),
      fileLock_(fileLock),
      deleted_(std::move(deleted)),
      beforeList_(std::move(beforeList)) {
    thread_ = std::thread([this] { run(); });
}

TTaskListWriter::~TTaskListWriter() {
    {
        std::lock_guard guard(lock_);
        // run returns as soon as it sees stop_ without writing anything more, so the Flush after
        // the join writes whatever is still queued, on this thread.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    Flush();
    TWhenWritten due;
    {
        std::lock_guard guard(lock_);
        // takeDue(true) hands over every completion still waiting; each one is told true only when
        // durable_ reached its ticket.
        due = takeDue(true);
    }
    runDue(due);
}

void TTaskListWriter::WhenWritten(uint64_t ticket, std::function<void(bool written)> done) {
    bool written = true;
    {
        std::lock_guard guard(lock_);
        // The outcome is already known once either counter covers the ticket. For example, with
        // durable_ 5 and failedUpTo_ 7, ticket 6 is answered false right away, while ticket 8 is
        // stored.
        if (ticket > durable_ && ticket > failedUpTo_) {
            whenWritten_.emplace_back(ticket, std::move(done));
            return;
        }
        written = durable_ >= ticket;
    }
    // Called outside lock_, so done may queue further changes.
    done(written);
}

TTaskListWriter::TWhenWritten TTaskListWriter::takeDue(bool all) {
    TWhenWritten due;
    std::erase_if(whenWritten_, [&](auto& entry) {
        const bool written = durable_ >= entry.first;
        // An entry stays only while its ticket is neither written nor covered by a failed write,
        // unless all is set.
        if (!all && !written && failedUpTo_ < entry.first) return false;
        due.emplace_back(std::move(entry.second), written);
        return true;
    });
    return due;
}

void TTaskListWriter::runDue(TWhenWritten& due) {
    for (auto& [done, written] : due)
        done(written);
    due.clear();
}

uint64_t TTaskListWriter::Queue(TTaskListChange change) {
    std::lock_guard guard(lock_);
    if (const uint64_t same = mergeAdd(change)) return same;
    const uint64_t ticket = ++queued_;
    queue_.emplace_back(ticket, std::move(change));
    wake_.notify_all();
    return ticket;
}

uint64_t TTaskListWriter::mergeAdd(TTaskListChange& change) {
    const auto plainAdd = [](const TTaskListChange& c) {
        return c.Kind == TTaskListChange::Add && c.Old.empty() && c.DeleteAfter.empty();
    };
    if (!plainAdd(change)) return 0;
    // The latest change queued that names the same line decides: an add of it is this one again.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        TTaskListChange& queued = it->second;
        // A move that names no line cannot match the added line.
        if (queued.Kind == TTaskListChange::Move && queued.Line.empty()) continue;
        if (queued.Line != change.Line && queued.Old != change.Line) continue;
        // When the latest change naming the line is a remove, rename or any other non-plain add,
        // the new add is queued on its own so that it is applied after that change.
        if (!plainAdd(queued)) return 0;
        // The index is written once, as it is when the writer gets to it.
        if (change.WriteIndex) queued.WriteIndex = std::move(change.WriteIndex);
        if (change.Failed) queued.Failed = std::move(change.Failed);
        if (change.Written) queued.Written = std::move(change.Written);
        return it->first;
    }
    return 0;
}

uint64_t TTaskListWriter::LastTicket() {
    std::lock_guard guard(lock_);
    return queued_;
}

bool TTaskListWriter::Wait(uint64_t ticket) {
    if (ticket == 0) return true;
    AssertMayWait("A wait for the task list file");
    std::unique_lock guard(lock_);
    // Once the writer has stopped and no batch is in progress, nothing more will settle the
    // ticket, so the wait ends and reports false unless the ticket is already durable.
    done_.wait(guard, [&] { return durable_ >= ticket || failedUpTo_ >= ticket || (stop_ && !writing_); });
    return durable_ >= ticket;
}

size_t TTaskListWriter::Queued() {
    std::lock_guard guard(lock_);
    return queue_.size();
}

uint64_t TTaskListWriter::Writes() {
    std::lock_guard guard(lock_);
    return writes_;
}

bool TTaskListWriter::Flush() {
    std::deque<std::pair<uint64_t, TTaskListChange>> batch;
    {
        std::unique_lock guard(lock_);
        // The thread may be writing a batch: that one is waited for, and what follows it taken here.
        done_.wait(guard, [&] { return !writing_; });
        batch.swap(queue_);
        if (batch.empty()) return true;
        writing_ = true;
    }
    const bool ok = writeBatch(batch);
    TWhenWritten due;
    {
        std::lock_guard guard(lock_);
        due = batchWritten(batch, ok);
    }
    runDue(due);
    return ok;
}

TTaskListWriter::TWhenWritten TTaskListWriter::batchWritten(
    std::deque<std::pair<uint64_t, TTaskListChange>>& batch, bool ok) {
    writing_ = false;
    if (ok) {
        // Tickets in a batch ascend, because new ones are appended in increasing order and a
        // failed batch returns to the front, so back() holds the highest.
        durable_ = std::max(durable_, batch.back().first);
    } else {
        // Tried again later, before anything queued meanwhile, so the order holds.
        failedUpTo_ = std::max(failedUpTo_, batch.back().first);
        // Pushing to the front in reverse restores the original order. For example, batch 3,4
        // pushes 4 and then 3, which leaves 3, 4 ahead of anything queued since.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            queue_.push_front(std::move(*it));
    }
    done_.notify_all();
    return takeDue(false);
}

void TTaskListWriter::run() {
    NameThisThread("list writer");
    std::unique_lock guard(lock_);
    bool retrying = false;
    for (;;) {
        if (retrying) {
            // After a failure the queue is not empty, so the thread sleeps for kRetryMs (or until
            // stop) instead of waking at once.
            wake_.wait_for(guard, std::chrono::milliseconds(kRetryMs), [&] { return stop_; });
        } else {
            wake_.wait(guard, [&] { return stop_ || !queue_.empty(); });
        }
        if (stop_) return;
        // A Flush during the retry pause may have taken everything.
        if (queue_.empty()) {
            retrying = false;
            continue;
        }
        // Changes that follow within a moment share this write.
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(kCoalesceMs));
        guard.lock();
        // A flush may have written it all meanwhile.
        if (queue_.empty()) continue;
        std::deque<std::pair<uint64_t, TTaskListChange>> batch;
        batch.swap(queue_);
        writing_ = true;
        guard.unlock();
        const bool ok = writeBatch(batch);
        guard.lock();
        TWhenWritten due = batchWritten(batch, ok);
        guard.unlock();
        runDue(due);
        guard.lock();
        // A failed batch makes the next round wait out the retry delay before it writes again.
        retrying = !ok;
    }
}

namespace {

// The reserve sits in the list's folder: "a/b.list" gives "a/DownTask.reserve", and a path without
// a slash gives the bare file name.
std::string reservePath(const std::string& list) {
    const size_t slash = list.find_last_of('/');
    return (slash == std::string::npos ? std::string() : list.substr(0, slash + 1)) +
           TTaskListWriter::kReserveFile;
}

}  // namespace

void TTaskListWriter::keepReserve(const std::string& path) {
    if (path.empty()) return;
    struct stat list {};
    if (::stat(path.c_str(), &list) != 0) return;
    // For example, a 10000-byte list wants 10000 + 65536 = 75536 bytes.
    const int64_t wanted = int64_t(list.st_size) + kReserveSlack;
    const std::string reserve = reservePath(path);
    struct stat held {};
    // st_blocks * 512 counts the bytes actually allocated, so a sparse file of the right length is
    // still grown. A link or any other non-regular file there is left alone.
    if (::lstat(reserve.c_str(), &held) == 0 &&
        (!S_ISREG(held.st_mode) || int64_t(held.st_blocks) * 512 >= wanted))
        return;
    // O_NOFOLLOW keeps the open from following a link placed at the reserve's name.
    const TUniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // No room for all of it now: what it holds stays, and a later write tries again.
    if (fd) ::posix_fallocate(fd.Get(), 0, wanted);
}

bool TTaskListWriter::giveReserveBack(const std::string& path) {
    const std::string reserve = reservePath(path);
    struct stat held {};
    // A reserve with no blocks frees no space, so deleting it would not help a retry.
    if (path.empty() || ::lstat(reserve.c_str(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_blocks == 0)
        return false;
    return ::unlink(reserve.c_str()) == 0;
}

bool TTaskListWriter::writeBatch(std::deque<std::pair<uint64_t, TTaskListChange>>& batch) {
    std::vector<TTaskListChange*> changes;
    bool removes = false;
    for (auto& [ticket, change] : batch) {
        changes.push_back(&change);
        removes = removes || change.Kind == TTaskListChange::Remove;
    }
    uint64_t writes = 0;
    const std::string path = path_();
    int error = 0;
    const auto failed = [&error](int err) { error = err; };
    bool ok = CommitTaskListChanges(path, fileLock_, changes, &writes, deleted_, beforeList_, failed);
    // The one immediate retry happens only when the batch removes a line, the failure was ENOSPC
    // and the reserve could be deleted. That retry passes no failed callback.
    if (!ok && removes && error == ENOSPC && giveReserveBack(path)) {
        OutputDebugString("[Sorrel] The disk is full: the task list's reserve is given back for a removal");
        ok = CommitTaskListChanges(path, fileLock_, changes, &writes, deleted_, beforeList_);
    }
    if (ok) keepReserve(path);
    if (!ok) OutputDebugString("[Sorrel] Task list not written: " + path);
    std::lock_guard guard(lock_);
    // Writes from a failed attempt are counted too, since writes_ counts what was done, not what
    // succeeded.
    writes_ += writes;
    return ok;
}

}  // namespace sorrel
