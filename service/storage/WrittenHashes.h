// TWrittenHashes: each segment's SHA-1 taken from the bytes the write cache writes to it, as they are
// written, so the segment's check need not read it back from the disk.
//
// The hash of a segment covers the bytes from the segment's first byte up to End, exactly as they lie
// in the file: a run written at End extends it; a run written before End (over bytes already hashed)
// starts the segment over at its first byte; a run written past End (out of order, or after bytes
// that were on the disk before the service started) is left out, and the check reads the file from
// End on. Every write to the data file must be reported here (Written) or the segment forgotten
// (Forget), or End would claim bytes that were changed behind its back.
//
// The bytes of written runs are kept (their receive buffers held) until hashed; a segment's queue is
// hashed on the pool once it holds kDrainBytes or reaches the segment's end, in order, one hasher per
// segment at a time. Take hashes what is still queued on the caller's thread.
//
// Thread rules: every call is safe from any thread; one lock guards all segments and is a leaf (taken
// under the data lock by Written). Nothing here waits for a queued job: the jobs share the state and
// find it changed (a new layout) or orphaned, so neither a caller holding the task's lock nor the
// destructor can wait on a pool whose threads wait for that lock. A hasher at work holds no lock, so
// waiting for it (SetLayout, Take) always ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/SHA1.h"
#include "common/TaskIndexFile.h"
#include "service/storage/DiskCacheClass.h"
#include "service/storage/JobPool.h"

namespace sorrel {

class TWrittenHashes {
public:
    static constexpr int64_t kDrainBytes = 262144;

    // pool runs the hashing of queued bytes; without one it runs in Take.
    explicit TWrittenHashes(TJobPool* pool);
    TWrittenHashes(const TWrittenHashes&) = delete;
    TWrittenHashes& operator=(const TWrittenHashes&) = delete;

    // Every segment starts over, knowing nothing of what the file already holds.
    void SetLayout(const TFileLayout& layout);
    // A run of the nodes' bytes, one after the other from position, reached the file.
    void Written(int64_t position, const TDataNode* nodes, size_t count);
    // Bytes written to the file some other way: the segments they touch start over.
    void Overwritten(int64_t position, int64_t length);
    // The segment starts over at its first byte.
    void Forget(int32_t segment);
    // The hash of the segment's bytes [first byte, end) as written; end is the segment's first byte when
    // nothing is known.
    void Take(int32_t segment, TSHA1Context& context, int64_t& end);

private:
    struct TPiece {
        TReceiveBuffer Holder;      // keeps a shared slice alive
        std::vector<uint8_t> Copy;  // bytes that lay in a buffer of the cache's own
        const uint8_t* Bytes = nullptr;
        int64_t Length = 0;
    };
    struct TState {
        TSHA1Context Context;
        int64_t End = 0;
        std::deque<TPiece> Queue;
        int64_t Queued = 0;
        bool Busy = false;       // a thread is hashing into Context
        bool Scheduled = false;  // a drain job is on the pool
        bool Restart = false;    // Context starts over once the busy thread is done
    };
    // What the queued jobs share with the owner.
    struct TCore {
        std::mutex Lock;
        std::condition_variable Idle;
        TFileLayout Layout;
        // Only segments something was written to: a huge file nobody began costs nothing here.
        std::unordered_map<int32_t, TState> States;
        uint64_t Epoch = 0;  // changes with the layout: a job of an older one does nothing
        // Hashes the queue until it is empty; called with the lock held and Busy set, returns with both.
        void HashQueue(std::unique_lock<std::mutex>& guard, TState& s);
        void StartOver(int32_t segment, TState& s);
        // The segment's state, made (knowing nothing) on its first write.
        TState& Made(int32_t segment);
        // Starts the segment over when it has a state; one without knows nothing anyway.
        void StartOverIfMade(int32_t segment);
    };

    void piece(int32_t segment, TState& s, const TDataNode& node, int64_t skip, int64_t length);
    static void drain(const std::shared_ptr<TCore>& core, uint64_t epoch, int32_t segment);

    TJobPool* pool_;
    std::shared_ptr<TCore> core_;
};

}  // namespace sorrel
