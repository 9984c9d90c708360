// The write cache: downloaded pieces are kept in memory per data file and written sorted and joined
// into runs of up to 256 KiB. A registry holds every file's cache and keeps their memory near a limit.
//
// Nothing written is reported before it is on disk: the written event fires only for runs that the
// stream took whole, and pieces whose write failed stay in the cache for the next flush.
//
// Pieces of up to one peer block (1 KiB) are copied into buffers a cache keeps for reuse: once a flush
// has written them they go back to the cache's pool, so a steady stream of blocks allocates nothing.
// Range workers' pieces are not copied at all: they are slices of the receive buffers the registry
// lends (service/storage/ReceiveBuffers.h), kept until written and then let go. Runs are written from the
// pieces where they lie, with one vectored write per run.
//
// Lock order: registry, then a cache's flush lock, then its node lock or the data file's data lock.
// The buffer pool's lock is a leaf. The written event runs under the data lock and must not take the
// task's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/uComonThread.h"
#include "service/storage/DataStream.h"
#include "service/storage/ReceiveBuffers.h"

namespace sorrel {

constexpr int64_t kWriteRunBytes = 262144;

// One pending piece.
struct TDataNode {
    int32_t Key = 0;                  // the segment the piece belongs to
    std::unique_ptr<uint8_t[]> Data;  // a copy of the bytes, or none when the piece is a slice
    int64_t Length = 0;
    int64_t Position = 0;
    // Data is a pooled buffer of kPooledBytes (TWriteCache::Add), to go back to its cache's pool.
    bool Pooled = false;
    // A slice of a shared receive buffer: Slice points into it, and the buffer lives while it is held.
    TReceiveBuffer Shared;
    const uint8_t* Slice = nullptr;

    const uint8_t* Bytes() const { return Data ? Data.get() : Slice; }
};

class TWriteCacheMsg;

class TWriteCache {
public:
    // Pieces up to this long use the pool; at most kPoolBuffers buffers are kept free.
    static constexpr int64_t kPooledBytes = 1024;
    static constexpr size_t kPoolBuffers = 4096;

    // After each run that reached the file: the stream, the run's length and its file position.
    using TWrittenEvent = std::function<void(TDataStream* stream, int64_t length, int64_t position)>;
    // After a flush that left pieces unwritten, with the error of the failed write.
    using TWriteErrorEvent = std::function<void(int error)>;

    TWriteCache(TDataStream* stream, TWrittenEvent onWritten, std::mutex* dataLock,
                TWriteCacheMsg* registry = nullptr);
    // Writes out everything still pending.
    ~TWriteCache();
    TWriteCache(const TWriteCache&) = delete;
    TWriteCache& operator=(const TWriteCache&) = delete;

    // Keeps a copy of the piece. False, and nothing kept, while earlier pieces cannot be written
    // (one retry is made first), so a failing disk refuses data instead of piling it up.
    // When the registry holds twice its limit the adder pays for its own pieces (writes this cache)
    // before it returns; with payLater that is only noted, for PayOwed() once the caller holds no lock
    // others wait for (a task's), so no command waits behind the disk.
    bool Add(const void* data, int64_t length, int32_t key, int64_t position, bool payLater = false);
    // The same in two steps, so the copy can be made before a caller takes its own lock: a node
    // holding a copy of the bytes (key and position still to set; Length may be lowered), then the
    // node kept, with Add's result.
    static TDataNode MakeNode(const void* data, int64_t length);
    // A node for bytes that lie in a shared receive buffer: no copy, the node holds the buffer.
    static TDataNode ShareNode(const TReceiveBuffer& buffer, const void* data, int64_t length);
    bool AddNode(TDataNode node, bool payLater = false);
    // Writes this cache when an add with payLater left that owed.
    void PayOwed();
    bool Owed() const { return owed_.load(); }
    // Writes the pieces of one segment (key -1: all pieces). True when every piece taken reached the
    // file (also when there was none); otherwise the unwritten pieces stay pending.
    bool Flush(int32_t key);

    int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }
    bool HasWriteError() const { return writeError_.load() != 0; }
    int LastWriteError() const { return writeError_.load(); }
    TDataStream* Stream() const { return stream_; }
    std::chrono::steady_clock::time_point LastFlush() const;
    // A pause between the runs of one flush (none unless set). A run only reaches the page cache and
    // the kernel spreads the disk writes itself; a pause here would hold the data lock idle.
    void SetRunPause(std::chrono::microseconds pause) { runPause_ = pause; }

    TWriteErrorEvent OnWriteError;
    // After each run that reached the file, before the written event and under the data lock: the
    // run's nodes in file order, from position.
    std::function<void(int64_t position, const TDataNode* nodes, size_t count)> OnRunWritten;

private:
    // Writes nodes sorted into runs; nodes of failed runs go to failed. 0 or the last error.
    int writeNodes(std::vector<TDataNode>& nodes, std::vector<TDataNode>& failed);
    void changePending(int64_t delta);
    // A free pooled buffer, or a new one.
    std::unique_ptr<uint8_t[]> takeBuffer();
    // The pooled buffers of written nodes go back to the pool.
    void recycle(std::vector<TDataNode>& written);

    TDataStream* stream_;
    TWrittenEvent onWritten_;
    std::mutex* dataLock_;
    TWriteCacheMsg* registry_;
    std::chrono::microseconds runPause_{0};

    std::mutex flushLock_;  // one flush at a time, so a segment flush never overtakes a running one
    mutable std::mutex lock_;
    std::vector<TDataNode> nodes_;  // arrival order
    std::atomic<int64_t> pending_{0};
    std::atomic<int> writeError_{0};
    std::atomic<bool> owed_{false};  // an add with payLater found the registry over twice its limit
    std::chrono::steady_clock::time_point lastFlush_{};
    std::mutex poolLock_;  // leaf
    std::vector<std::unique_ptr<uint8_t[]>> pool_;
};

class TWriteCacheMsg {
public:
    TWriteCacheMsg();
    // Stops the flusher and writes out every cache.
    ~TWriteCacheMsg();
    TWriteCacheMsg(const TWriteCacheMsg&) = delete;
    TWriteCacheMsg& operator=(const TWriteCacheMsg&) = delete;

    TWriteCache* GetCache(TDataStream* stream, std::mutex* dataLock, TWriteCache::TWrittenEvent onWritten);
    // Frees the stream's cache after writing out its pieces; false when some could not be written
    // (they are lost, and the written event never claimed them).
    bool RemoveCache(TDataStream* stream);

    int64_t TotalPending() const { return total_.load(std::memory_order_relaxed); }
    void SetLimit(int32_t mib);
    int32_t Limit() const { return limitMiB_.load(); }
    int64_t LimitBytes() const { return int64_t(limitMiB_.load()) * 1048576; }
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_.load(); }
    // While the total is at or above the limit, or receive buffers run short, writes out the largest
    // cache.
    void CheckLimit();
    // The receive buffers range workers read into, bounded by the limit.
    const std::shared_ptr<TReceiveBuffers>& Buffers() const { return buffers_; }
    // A receive buffer; at the limit, pending pieces are written out until one comes back. Each flush
    // batch pending wakes the flusher, so the readers seldom find the buffers all taken. Null when
    // stopped says so first.
    TReceiveBuffer TakeBuffer(const std::function<bool()>& stopped);
    void SetRunPause(std::chrono::microseconds pause) { runPause_ = pause; }
    void SetFlushInterval(int64_t milliseconds) { flusher_.SetInterval(milliseconds); }

private:
    friend class TWriteCache;
    // Three quarters of the limit for receive buffers: the rest is left for the pieces copied from
    // peers and for the program itself, so the whole stays near the limit.
    int64_t receiveLimit() const { return LimitBytes() / 4 * 3; }
    // Pending bytes the flusher writes as soon as they are there, so the readers seldom find the
    // receive buffers all taken.
    int64_t flushBatch() const { return receiveLimit() / 4; }
    // The flusher's work: CheckLimit, then every whole batch pending.
    void flushDue();
    // Writes out the largest cache while over() holds.
    void writeLargestWhile(const std::function<bool()>& over);
    // Counts pieces added or taken; true when an adder should write its own cache at once because the
    // flusher cannot keep up.
    bool notePending(int64_t delta);

    std::mutex lock_;
    std::vector<std::unique_ptr<TWriteCache>> caches_;
    TThreadTimer flusher_;
    std::atomic<bool> enabled_{false};
    std::atomic<int32_t> limitMiB_{32};
    std::atomic<int64_t> total_{0};
    std::chrono::microseconds runPause_{0};
    std::shared_ptr<TReceiveBuffers> buffers_;
};

}  // namespace sorrel
