// TServeLimits: what keeps the serving side from being turned against a third party. A datagram's
// sender address can be forged, so answers (query answers, bitmaps) to one IPv4 address are bounded
// per second, and a peer address that was never sent our query answer gets at most one batch of
// blocks (until an answer goes there). Both tables are bounded: the oldest entries make room.
//
// Threads: any (UDP work threads); one leaf lock inside. Ticks are GetTickCount values.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sorrel {

class TServeLimits {
public:
    // Answers a second to one IPv4 address.
    static constexpr int32_t kAnswersPerSecond = 32;
    // How long an address stays known after our answer or its last block served.
    static constexpr uint32_t kConfirmedMs = 30 * 60 * 1000;
    // An unconfirmed address's one free batch is counted this long.
    static constexpr uint32_t kFreeBatchMs = 10 * 60 * 1000;
    static constexpr size_t kMaxEntries = 4096;

    // True when one more answer may go to ip now (and counts it).
    bool AllowAnswer(uint32_t ip, uint32_t now);
    // Our query answer went to ip, or blocks were served to it as a confirmed peer.
    void Confirm(uint32_t ip, uint32_t now);
    bool Confirmed(uint32_t ip, uint32_t now);
    // An upload for an unconfirmed ip may serve its one batch: true once per kFreeBatchMs (and counts it).
    bool TakeFreeBatch(uint32_t ip, uint32_t now);
    // Answers refused by the rate bound so far.
    uint64_t RefusedAnswers();

private:
    struct TRate {
        uint32_t WindowStart = 0;
        int32_t Count = 0;
    };
    struct TPeer {
        uint32_t ConfirmedTick = 0;
        bool ConfirmedSet = false;
        uint32_t FreeBatchTick = 0;
        bool FreeBatchSet = false;
    };
    void pruneRates(uint32_t now);
    void prunePeers(uint32_t now);

    std::mutex lock_;
    std::unordered_map<uint32_t, TRate> rates_;
    std::unordered_map<uint32_t, TPeer> peers_;
    uint64_t refused_ = 0;
};

}  // namespace sorrel
