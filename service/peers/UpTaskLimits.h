// TServeLimits: what keeps the serving side from being turned against a third party. A datagram's
// sender address can be forged, so what goes to one IPv4 address is bounded unless the request itself
// shows that it was asked from there: a block request that echoes the token of the exact address and
// port it comes from (Token), which only answers this service sent to that very address and port carry.
// A proof holds for its own request only: what came before opens no door for the next request. Answering
// a query proves nothing, since every installation answers queries whoever names it; nor does a relay's
// word, since a relay's address can be forged as well.
//
// - Answers (query answers, bitmaps) to one address: at most kAnswersPerSecond a second, proven or not.
// - What is sent on the account of unproven messages to one address is at most kAmplification times the
//   bytes of the unproven messages received from it: a proving request's bytes give no credit and its
//   blocks spend none, so a forged request gets no more after a real exchange than before it.
// - A proven request is sent blocks within its address's own bucket of blocks a second
//   (SetBlocksPerSecond; 0 leaves it unbounded, the service's upload limit still holds).
// - An address counts as proven (its uploads keep their slots) for kProvenMs after its last proof; other
//   messages do not extend that. Its answers stay bounded by kAmplification: queries and bitmap requests
//   carry no proof of their own, and a proof before opens no door for them.
// - The proven and the unproven are kept apart, each table bounded: outside input evicts only unproven
//   entries (the oldest first), and an unproven entry still inside its one-second answer window is never
//   evicted (a new address is refused instead), so no bound restarts because others were flooded in.
//
// Threads: any (UDP work threads); one leaf lock inside. Ticks are GetTickCount values.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/SHA1.h"

namespace sorrel {

class TServeLimits {
public:
    // Answers a second to one IPv4 address.
    static constexpr int32_t kAnswersPerSecond = 32;
    // An unproven address gets at most this many times the bytes it sent.
    static constexpr int64_t kAmplification = 4;
    // How long an address counts as proven after its last proof.
    static constexpr uint32_t kProvenMs = 30 * 60 * 1000;
    // How long an unproven address's counts are kept after its last message.
    static constexpr uint32_t kUnprovenMs = 10 * 60 * 1000;
    // At most one unasked token answer to an unproven address in this time.
    static constexpr uint32_t kProbeMs = 5000;
    static constexpr size_t kMaxProven = 4096;
    static constexpr size_t kMaxUnproven = 4096;

    TServeLimits();

    // Bytes of a message received from ip. False when ip is unknown and the unproven table has no room
    // for it now: the message is then left unanswered.
    bool Received(uint32_t ip, int64_t bytes, uint32_t now);
    // True when one more answer may go to ip now (and counts it).
    bool AllowAnswer(uint32_t ip, uint32_t now);
    // True when an answer of `bytes` to a request that proves nothing may go to ip now (and counts it):
    // within kAmplification times the bytes of the unproven messages from ip, whatever ip proved before.
    bool AllowSend(uint32_t ip, int64_t bytes, uint32_t now);
    // True when one block datagram of `bytes` may go to ip now for a request (and counts it): a proven
    // request within its address's block bucket, an unproven one within kAmplification times the bytes
    // of the unproven messages from ip, whatever ip proved before.
    bool AllowBlock(uint32_t ip, int64_t bytes, uint32_t now, bool provenRequest);
    bool Proven(uint32_t ip, uint32_t now);
    void Prove(uint32_t ip, uint32_t now);
    // The token of ip and port: derived from a secret this object drew at random, never 0. Only what is
    // sent to that address and port carries it.
    uint64_t Token(uint32_t ip, uint16_t port) const;
    // True when a request of `bytes` from ip and port echoes their token: the request is proven, its
    // bytes are taken back out of ip's credit and ip counts as proven from now.
    bool CheckToken(uint32_t ip, uint16_t port, uint64_t token, int64_t bytes, uint32_t now);
    // For a request that proved nothing: true when no unasked token answer went to ip within kProbeMs,
    // and the caller sends one (a requester that lost its token, say after this service restarted or
    // its port changed, learns it again).
    bool StartProbe(uint32_t ip, uint32_t now);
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
        uint32_t ProvenTick = 0;  // proven only: the last proof
        uint32_t AnswerWindow = 0;
        int32_t Answers = 0;
        int64_t BytesIn = 0;
        int64_t BytesOut = 0;
        double Tokens = 0;
        uint32_t TokensTick = 0;
        bool ProbeSent = false;
        uint32_t ProbeTick = 0;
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
    std::array<uint8_t, 16> secret_{};
    uint64_t refused_ = 0;
};

}  // namespace sorrel
