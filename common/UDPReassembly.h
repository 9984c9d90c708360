// TUDPReassembly: framed messages put back together from their fragments, which may arrive in any
// order, twice, or never. Fragments are keyed by sender, user id and sequence; a message not whole
// within its time-out is dropped, and the number of partial messages is bounded in all and per
// sender, so a flood of first fragments cannot take the memory. Socket-free: it takes datagrams that
// passed their checksum. Thread rules: every call takes the object's lock, so work threads share one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sorrel {

class TUDPReassembly {
public:
    static constexpr int32_t kHeadSize = 16;
    static constexpr int32_t kFragmentSize = 1284;
    static constexpr int32_t kMaxFragments = 8;
    // Partial messages kept at once, in all and from one sender.
    static constexpr int32_t kMaxPartials = 256;
    static constexpr int32_t kMaxPartialsPerSender = 16;

    // One message, whole once every fragment is in.
    struct TMessage {
        uint32_t ip;
        uint16_t port;
        uint32_t userID;
        uint32_t sequence;
        uint32_t deadline;
        uint32_t mask;  // bit i: fragment i is here; bits from the count up are set from the start
        uint8_t count;
        int32_t total;  // body bytes
        uint8_t data[kMaxFragments * kFragmentSize];
    };

    // Files one checked framed datagram (the head, then its fragment) from ip:port at tick `now`.
    // True with the whole message when this fragment completed it; false for a fragment that does not
    // fit its message (index, size, count, a repeat) and while fragments are missing.
    bool Add(const uint8_t* datagram, int32_t length, uint32_t ip, uint16_t port, uint32_t now,
             uint32_t timeoutMs, std::unique_ptr<TMessage>& complete);

    // Partial messages held now.
    int32_t Count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<TMessage>> partials_;  // oldest first
};

}  // namespace sorrel
