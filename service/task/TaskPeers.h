// TTaskPeers: a download task's peer sources, the part of the task that owns them. It holds the peer
// sources (TDownPeer and any other TPeerSource), the candidate peers the look-ups found, the segments
// taken for peer transfer, and the queue of block datagrams that wait for the task's budget; it steps
// the peers, picks and requests their blocks, places them at their answers and lets them go.
//
// Threads: every member is under the task's lock, and every call is made with it held (the task's entry
// points in DownTaskPeers.cpp and DownTaskDiscovery.cpp take it). The queue's entries are under the
// queue's own lock, which is never taken with the task's lock held. Nothing here waits or starts a thread.
//
// What it reads of its task, under the same lock: the storage (blocks and segments), the host (the
// identity and where messages go), the key text, the clock and the complete flag (a pick that finds
// every segment complete sets it, as the task's own checks do).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "service/peers/PeerMessages.h"

namespace sorrel {

class TDownTask;
class TDownPeer;
class TPeerSource;
struct TBlockQueue;

class TTaskPeers {
public:
    explicit TTaskPeers(TDownTask& task);
    ~TTaskPeers();
    TTaskPeers(const TTaskPeers&) = delete;
    TTaskPeers& operator=(const TTaskPeers&) = delete;

    // Readers.
    size_t Count() const { return sources_.size(); }
    bool Empty() const { return sources_.empty(); }
    size_t CandidateCount() const { return candidates_.size(); }
    bool HasCandidates() const { return !candidates_.empty(); }
    std::vector<TPeerEntry> Candidates() const { return {candidates_.begin(), candidates_.end()}; }
    // The sources, for the statistics' walk.
    std::vector<std::unique_ptr<TPeerSource>>& Sources() { return sources_; }
    // The peer sources' states by user id.
    std::vector<std::pair<uint32_t, uint8_t>> States() const;
    TDownPeer* Find(uint32_t userId);

    // A candidate entry becomes a peer source (nothing when the task is complete).
    void Add(const TPeerEntry& entry);
    void Add(std::unique_ptr<TPeerSource> peer);
    // Candidates from a look-up's answer, up to cap in all: no user id twice, none that is already a
    // peer source; peers that need no relay go to the front.
    void AddCandidates(const std::vector<TPeerEntry>& peers, size_t cap);
    // Candidates become peer sources while there are fewer than maxSources.
    void TakeCandidates(int32_t maxSources);
    void ClearCandidates() { candidates_.clear(); }

    // One step of every peer source; those whose step fails are dropped.
    void StepAll();
    // One step of a peer source; false when it is to be dropped. requesting counts the step's
    // requesting peers.
    bool Step(TDownPeer& peer, int32_t& requesting);
    // set: 0 or 1. True when at least one block was requested.
    bool RequestBlocks(TDownPeer& peer, int set);
    // False when the file is complete at the start of the call.
    bool PickBlocks(TDownPeer& peer, int set, bool secondPass);
    // A requested block came: the first of a set asks for the next set.
    void BlockArrived(TDownPeer& peer, int32_t block);
    // The peer's answer to the query, from one of its own addresses: placed at the sender by the
    // first answer, or dropped when it has nothing of the file.
    void TakeAnswer(TDownPeer& peer, uint32_t peerIp, uint16_t peerPort, const TQueryFileReply& reply);
    // A segment failed its check: its only writer is dropped at its next step, and so is a writer that
    // failed before; the segment is fetched again from the peers that remain. Every writer of it that is
    // dropped for it or has left already (its work done, or the task's data all in) comes back as a
    // candidate after kReadmitMs: forged blocks from its address may have been the cause. True when
    // peers wrote into the segment.
    bool MarkFailed(int32_t segment);
    static constexpr uint32_t kReadmitMs = 5000;

    // Takes the peer out of the list and frees it; with sendStop the peer is told to stop serving.
    void Free(TDownPeer& peer, bool sendStop);
    // Every source moved to out (their requested blocks free again) and the candidates forgotten.
    void TakeAll(std::vector<std::unique_ptr<TPeerSource>>& out);

    // The queue of blocks waiting for the budget: null until a block waited; QueueMade makes it.
    std::shared_ptr<TBlockQueue> Queue() const { return blockQueue_; }
    std::shared_ptr<TBlockQueue> QueueMade();

private:
    // Requested blocks of a leaving peer become free again.
    void releaseBlocks(TDownPeer& peer);

    TDownTask& task_;
    std::vector<std::unique_ptr<TPeerSource>> sources_;
    // Bounded by the host's MaxPeerCandidates; no user id twice, none that is already a peer source.
    std::deque<TPeerEntry> candidates_;
    std::vector<int32_t> segments_;  // segments taken for peer transfer, in order
    // Peers dropped for a failed check, with the tick from which they may be candidates again; no user
    // id twice, at most kKeptPeers.
    std::vector<std::pair<TPeerEntry, uint32_t>> dropped_;
    void readmitDropped(uint32_t now);
    void scheduleReadmit(const TPeerEntry& entry);
    // Peers that left having written into segments, so that a check failing after they left still
    // brings them back; the oldest go first beyond kKeptPeers.
    struct TLeftWriter {
        TPeerEntry Entry;
        std::vector<uint8_t> WroteSegments;
    };
    std::deque<TLeftWriter> leftWriters_;
    void rememberWriter(const TDownPeer& peer);
    static constexpr size_t kKeptPeers = 64;
    std::shared_ptr<TBlockQueue> blockQueue_;  // made on first use; its entries under its own lock
};

}  // namespace sorrel
