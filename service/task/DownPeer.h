// TDownPeer: one peer source of a download task, the record the peer block transfer steps, and the
// task's queue of block datagrams that wait for its budget. The task's peer sources (TaskPeers.h) own
// both.
//
// Threads: every field of a peer changes under its task's lock; the queue has a lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/peers/PeerMessages.h"
#include "service/task/DownTask.h"
#include "service/task/DownTaskHost.h"

namespace sorrel {

// A peer source is stepped this often, and dropped at this many unanswered attempts.
inline constexpr uint32_t kPeerStepMs = 2500;
inline constexpr int32_t kPeerAttempts = 3;

// Peer-source states.
enum TPeerState : uint8_t {
    psQueryRelayed = 0,
    psQueryDirect = 1,
    psAnswered = 2,
    psRequesting = 3,
    psNothingLeft = 4,
};

// Up to 16 requested blocks with their marks (1 requested, 255 arrived).
struct TRequestSet {
    static constexpr int32_t kMax = 16;
    std::array<int32_t, kMax> Index{};
    std::array<uint8_t, kMax> Mark{};
    int32_t Count = 0;
    int32_t Arrived = 0;

    bool Holds(int32_t block) const {
        for (int32_t i = 0; i < Count; ++i)
            if (Index[size_t(i)] == block) return true;
        return false;
    }
};

class TDownPeer : public TPeerSource {
public:
    static constexpr uint8_t kRequested = 1;
    static constexpr uint8_t kArrived = 255;

    TDownPeer(TDownTaskHost& host, const TPeerEntry& entry) : Host(host), Entry(entry) {}
    // Tells the peer to stop serving (once).
    void Stop() override;
    void FillSpeedRow(TSpeedInfo& row) const override;
    // Which request set awaits the block (marked requested there): 0 or 1, -1 for none.
    int AwaitingSet(int32_t block) const;
    void NoteSegment(int32_t segment);
    bool WroteSegment(int32_t segment) const;

    TDownTaskHost& Host;
    TPeerEntry Entry;
    // Where messages go: the local pair on the same network, else the outside pair, until the first
    // answer places it at the answer's sender. Blocks are taken only from exactly here.
    uint32_t Ip = 0;
    uint16_t Port = 0;
    // The peer's token for our address, from its answer; echoed in every request (0: none yet).
    uint64_t Token = 0;
    // Segments this peer wrote blocks into (one bit each): a segment that fails its check drops it.
    std::vector<uint8_t> WroteSegments;
    // Its data failed a segment check: dropped at the next step, nothing more taken from it.
    bool Failed = false;
    // Failed checks of segments it shared with other writers: the second one drops it too.
    int32_t SharedFailures = 0;
    void ForgetSegment(int32_t segment);
    uint8_t State = psQueryRelayed;
    bool HasEverything = true;
    bool SameNetwork = false;
    uint32_t NextAction = 0;
    bool ActNow = true;
    int32_t Attempts = 0;
    std::vector<uint8_t> Bitmap;  // one bit a segment, empty until a bitmap of the right length came
    int64_t Window = 8;
    std::array<TRequestSet, 2> Sets{};
    int Current = 0;
    TBytes StopMessage;  // CMD_REQUEST_BLOCKS without blocks
    bool StopSent = false;
    // The peer's block request and its bytes, built again for each batch in the same buffers: a batch
    // allocates nothing.
    TRequestBlocks Request;
    TBytes RequestBytes;
};

// Block datagrams waiting for the task's budget: 256 preallocated entries in a ring.
struct TBlockQueue {
    static constexpr int32_t kEntries = 256;
    static constexpr int32_t kPayloadMax = 1080;
    struct TEntry {
        uint32_t Ip = 0;
        uint16_t Port = 0;
        uint16_t Length = 0;
        std::array<uint8_t, kPayloadMax> Data{};
    };
    std::mutex Lock;
    std::vector<TEntry> Entries = std::vector<TEntry>(kEntries);
    int32_t Head = 0;   // under Lock
    int32_t Count = 0;  // under Lock
};

}  // namespace sorrel
