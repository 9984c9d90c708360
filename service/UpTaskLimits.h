// TServeLimits: what keeps the serving side from being turned against a third party. A datagram's
// sender address can be forged, so what goes to one IPv4 address is bounded until that address has
// proven itself by an exchange our side started: a query we sent there (a probe) answered from there
// with what only a receiver of the probe knows, or a server of the product relaying its query.
//
// - Answers (query answers, bitmaps) to one address: at most kAnswersPerSecond a second, proven or not.
// - An unproven address is sent at most kAmplification times the bytes received from it.
// - A proven address is sent blocks within its own bucket of blocks a second (SetBlocksPerSecond;
//   0 leaves it unbounded, the service's upload limit still holds).
// - The proven and the unproven are kept apart, each table bounded: outside input evicts only unproven
//   entries (the oldest first), and an unproven entry still inside its one-second answer window is never
//   evicted (a new address is refused instead), so no bound restarts because others were flooded in.
//
// Threads: any (UDP work threads); one leaf lock inside. Ticks are GetTickCount values.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>

#include "common/SHA1.h"

namespace sorrel {

class TServeLimits {
public:
    // Answers a second to one IPv4 address.
    static constexpr int32_t kAnswersPerSecond = 32;
    // An unproven address gets at most this many times the bytes it sent.
    static constexpr int64_t kAmplification = 4;
    // How long an address stays proven after its last message or proof.
    static constexpr uint32_t kProvenMs = 30 * 60 * 1000;
    // How long an unproven address's counts are kept after its last message.
    static constexpr uint32_t kUnprovenMs = 10 * 60 * 1000;
    // A probe waits this long for its answer before another may go.
    static constexpr uint32_t kProbeMs = 5000;
    static constexpr size_t kMaxProven = 4096;
    static constexpr size_t kMaxUnproven = 4096;

    TServeLimits();

    // Bytes of a message received from ip. False when ip is unknown and the unproven table has no room
    // for it now: the message is then left unanswered.
    bool Received(uint32_t ip, int64_t bytes, uint32_t now);
    // True when one more answer may go to ip now (and counts it).
    bool AllowAnswer(uint32_t ip, uint32_t now);
    // True when a message of `bytes` may go to ip now (and counts it): a proven address always, an
    // unproven one within kAmplification times what it sent.
    bool AllowSend(uint32_t ip, int64_t bytes, uint32_t now);
    // True when one block datagram of `bytes` may go to ip now (and counts it): a proven address within
    // its block bucket, an unproven one as AllowSend.
    bool AllowBlock(uint32_t ip, int64_t bytes, uint32_t now);
    bool Proven(uint32_t ip, uint32_t now);
    // A server of the product introduced ip, or ip answered our probe.
    void Prove(uint32_t ip, uint32_t now);
    // When ip is unproven and no probe to it waits: true with the size to ask in a query for hash (a
    // value only the receiver of the query learns). The caller sends the probe.
    bool StartProbe(uint32_t ip, const TSHA1Digest& hash, uint32_t now, int64_t& nonce);
    // An answer from ip that echoes the hash and size of the probe waiting for it proves ip (true).
    bool MatchProbe(uint32_t ip, const TSHA1Digest& hash, int64_t size, uint32_t now);
    // Blocks a second to one proven address; 0 or less: unbounded.
    void SetBlocksPerSecond(int32_t blocks);
    // Answers refused by the rate bound so far.
    uint64_t RefusedAnswers();
    // Entries in the two tables (for tests).
    size_t ProvenCount();
    size_t UnprovenCount();

private:
    struct TEntry {
        uint32_t LastSeen = 0;
        uint32_t AnswerWindow = 0;
        int32_t Answers = 0;
        int64_t BytesIn = 0;
        int64_t BytesOut = 0;
        double Tokens = 0;
        uint32_t TokensTick = 0;
        bool ProbeWaiting = false;
        uint32_t ProbeTick = 0;
        int64_t ProbeNonce = 0;
        TSHA1Digest ProbeHash{};
        std::list<uint32_t>::iterator Age;  // unproven only: its place in age_
    };
    // The entry of ip (proven or unproven), made unproven when new, and marked seen; null when there is
    // no room.
    TEntry* entry(uint32_t ip, uint32_t now, bool& proven);
    TEntry* find(uint32_t ip, uint32_t now, bool& proven);
    void touch(TEntry& e, bool proven, uint32_t now);
    bool makeRoomUnproven(uint32_t now);
    void makeRoomProven(uint32_t now);

    std::mutex lock_;
    std::unordered_map<uint32_t, TEntry> proven_;
    std::unordered_map<uint32_t, TEntry> unproven_;
    std::list<uint32_t> age_;  // unproven addresses, the least recently seen first
    int32_t blocksPerSecond_ = 0;
    std::mt19937_64 random_;
    uint64_t refused_ = 0;
};

}  // namespace sorrel
