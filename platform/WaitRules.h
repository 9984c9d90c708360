// The rule that nothing waits under a shared lock, checked in Debug builds. A shared lock is one that
// other threads' short work needs at any moment (the service's download-list, upload-list and task
// locks, which every client command takes): while a thread holds one, it must not wait for the disk
// (a sync), for another thread (a join, a queue drained, a ticket) or for the network (a name lookup).
//
// Shared locks are TSharedRecursiveMutex, which counts the holds of each thread; the waits call
// AssertMayWait first, which ends a Debug build with the name of the wait when a shared lock is held
// (and is nothing in a Release build). The counting costs one thread-local increment a lock.
//
// Threads: any; the count is the calling thread's own.
#pragma once

#include <mutex>

namespace sorrel {

#ifdef NDEBUG
inline void NoteSharedLock(int) {}
inline int SharedLocksHeld() {
    return 0;
}
inline void AssertMayWait(const char*) {}
#else
// +1 when the thread took a shared lock (again), -1 when it released one.
void NoteSharedLock(int change);
int SharedLocksHeld();
// Aborts with `what` when the calling thread holds a shared lock.
void AssertMayWait(const char* what);
#endif

// A recursive mutex whose holds count as shared (a standard Lockable).
class TSharedRecursiveMutex {
public:
    void lock() {
        mutex_.lock();
        NoteSharedLock(1);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        NoteSharedLock(1);
        return true;
    }
    void unlock() {
        NoteSharedLock(-1);
        mutex_.unlock();
    }

private:
    std::recursive_mutex mutex_;
};

}  // namespace sorrel
