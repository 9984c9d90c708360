// The rule that nothing waits under a shared lock, checked in Debug builds. A shared lock is one that
// other threads' short work needs at any moment (the service's download-list, upload-list and task
// locks, which every client command takes): while a thread holds one, it must not wait for the disk
// (a sync), for another thread (a join, a queue drained, a ticket) or for the network (a name lookup).
//
// Shared locks are TSharedRecursiveMutex, which counts the holds of each thread; the waits call
// AssertMayWait first (condition waits, joins and syncs through the wrappers below), which ends a Debug
// build with the name of the wait when a shared lock is held (and is nothing in a Release build). The
// counting costs one thread-local increment a lock.
//
// One more rule for the inner locks (a listed task's): while the thread holds an outer lock (the
// download list's, of the Outer rank: every hold counts, however it was taken) or is in a section
// marked TOuterLockSection, it never waits for one it does not hold already; try_lock is always allowed.
//
// Threads: any; the counts are the calling thread's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sorrel {

enum class TLockRank : uint8_t { Plain, Inner, Outer };

#ifdef NDEBUG
inline void NoteSharedLock(int) {}
inline int SharedLocksHeld() {
    return 0;
}
inline void AssertMayWait(const char*) {}
inline void NoteOuterLock(int) {}
inline void AssertMayWaitForInner(const char*) {}
#else
// +1 when the thread took a shared lock (again), -1 when it released one.
void NoteSharedLock(int change);
int SharedLocksHeld();
// Aborts with `what` when the calling thread holds a shared lock.
void AssertMayWait(const char* what);
// The same count for outer-lock sections, and the abort when one is open.
void NoteOuterLock(int change);
void AssertMayWaitForInner(const char* what);
#endif

// A recursive mutex whose holds count as shared (a standard Lockable), of a rank.
class TSharedRecursiveMutex {
public:
    explicit TSharedRecursiveMutex(TLockRank rank = TLockRank::Plain) : rank_(rank) {}
    // A lock nobody else can know yet (a task not listed) takes its rank once others can wait for it;
    // an Outer lock keeps its rank for life (its holds are counted as they come and go).
    void SetRank(TLockRank rank) { rank_.store(rank); }
    void lock() {
#ifndef NDEBUG
        if (rank_.load() == TLockRank::Inner && owner_.load() != std::this_thread::get_id())
            AssertMayWaitForInner("A wait for a task's lock");
#endif
        mutex_.lock();
        noteTaken();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        noteTaken();
        return true;
    }
    void unlock() {
        NoteSharedLock(-1);
#ifndef NDEBUG
        if (rank_.load() == TLockRank::Outer) NoteOuterLock(-1);
        if (--depth_ == 0) owner_.store(std::thread::id());
#endif
        mutex_.unlock();
    }

private:
    void noteTaken() {
        NoteSharedLock(1);
#ifndef NDEBUG
        if (rank_.load() == TLockRank::Outer) NoteOuterLock(1);
        if (depth_++ == 0) owner_.store(std::this_thread::get_id());
#endif
    }

    std::recursive_mutex mutex_;
    std::atomic<TLockRank> rank_;
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // the owner's holds
#endif
};

// Marks a section under the download list's lock in which no inner lock is waited for.
class TOuterLockSection {
public:
    TOuterLockSection() { NoteOuterLock(1); }
    ~TOuterLockSection() { NoteOuterLock(-1); }
    TOuterLockSection(const TOuterLockSection&) = delete;
    TOuterLockSection& operator=(const TOuterLockSection&) = delete;
};

// Waits that are checked against the rule, each asserting before it waits: a condition wait (with or
// without a deadline) and a join. Syncs assert in the data stream's and the atomic file's own calls.
inline void CheckedJoin(std::thread& thread, const char* what) {
    AssertMayWait(what);
    thread.join();
}
template <typename Lock, typename Pred>
void CheckedWait(std::condition_variable& cv, Lock& lock, Pred pred, const char* what) {
    AssertMayWait(what);
    cv.wait(lock, pred);
}
template <typename Lock, typename Duration, typename Pred>
bool CheckedWaitFor(std::condition_variable& cv, Lock& lock, Duration limit, Pred pred, const char* what) {
    AssertMayWait(what);
    return cv.wait_for(lock, limit, pred);
}

}  // namespace sorrel
