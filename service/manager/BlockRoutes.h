// TBlockRoutes: which download task a raw block datagram belongs to, read on the UDP listener thread
// without the download-list lock. The task manager publishes a table (content hash, or key hash for
// kind-2 blocks, to task) whenever the list's shape changes and once a scheduler second; a reader
// takes the table current at that moment and keeps it, with the tasks it names, alive while it uses it.
//
// Staleness: a table may lag a task whose content hash changed (until the next publication). A task
// found through the table therefore checks the block's hash itself under its own lock before taking it
// (TDownTask::ReceiveBlock), and a block the table does not route goes the slow way (the scheduler's
// lookup under the download-list lock).
//
// Lifetime: a task is never freed on a reader's thread. A table that is replaced is kept among the
// retired ones until no reader holds it; ReleaseRetired frees it on the caller's thread (the scheduler,
// without any lock a task's destruction takes).
//
// Threads: Read on any thread, taking only a leaf lock held to copy the table's pointer. Publish, Remove,
// ReleaseRetired and DrainRetired on the owner's threads; Publish and Remove under the owner's download-list
// lock, so two publications never interleave. The retired list has a leaf lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/SHA1.h"

namespace sorrel {

class TDownTask;

struct TBlockRoute {
    TSHA1Digest Hash{};
    // The task's key hash (kind-2 blocks name a file by the SHA-1 of its name).
    bool ByKey = false;
    std::shared_ptr<TDownTask> Task;
};

class TBlockRoutes {
public:
    using TTable = std::vector<TBlockRoute>;

    // One reader's table: valid while the view lives.
    class TView {
    public:
        // The task for a block's 20-byte hash: content-hash routes first, in the order published;
        // key-hash routes only for a kind-2 block. Null when none.
        TDownTask* Find(const uint8_t* hash, bool keyKind) const;
        // The content hash the table routes to the task; false when it routes none.
        bool ContentHashOf(const TDownTask* task, TSHA1Digest& hash) const;
        bool Empty() const { return !table_ || table_->empty(); }

    private:
        friend class TBlockRoutes;
        explicit TView(std::shared_ptr<const TTable> table) : table_(std::move(table)) {}
        std::shared_ptr<const TTable> table_;
    };

    TBlockRoutes();
    // The owner drains the retired tables first (DrainRetired).
    ~TBlockRoutes() = default;
    TBlockRoutes(const TBlockRoutes&) = delete;
    TBlockRoutes& operator=(const TBlockRoutes&) = delete;

    TView Read() const { return TView(current()); }
    // Replaces the table; the old one is retired.
    void Publish(TTable routes);
    // The current table without the task's routes (nothing when it has none).
    void Remove(const TDownTask* task);
    // Frees the retired tables no reader holds any more.
    void ReleaseRetired();
    // Publishes an empty table and waits up to limit for readers to let go of every retired table,
    // which are then freed here. False when a reader still held one (it frees that table itself).
    bool DrainRetired(std::chrono::milliseconds limit);

private:
    void retire(std::shared_ptr<const TTable> table);
    std::shared_ptr<const TTable> current() const;

    // A plain lock, not the library's atomic shared pointer: that one's load lets go of its inner lock
    // unordered with the next writer's swap, a race ThreadSanitizer reports.
    mutable std::mutex tableLock_;  // leaf
    std::shared_ptr<const TTable> table_;
    std::mutex retiredLock_;  // leaf
    std::vector<std::shared_ptr<const TTable>> retired_;
};

}  // namespace sorrel
