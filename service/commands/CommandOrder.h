// TCommandOrder: carries out one client's commands in the order it numbered them. The transport hands
// messages to several work threads at once, so a re-add sent right after its delete could otherwise run
// first, be answered "already listed", and then lose its task to the delete.
//
// A client is its address and port; its commands carry rising sequence numbers (one counter for all its
// requests, tries of one request keep theirs). A command waits until the client's command numbered just
// before it has been carried out; an older number, a repeat or a client's first command goes at once.
// A number that never comes (a datagram lost or ignored) holds the next one back at most GapWaitMs,
// then the order goes on from there.
//
// Failure contract: nothing raises; every wait is bounded. At most kMaxClients are remembered; those
// idle longest go first.
//
// Threads: any thread; one leaf lock, never held while a command runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace sorrel {

class TCommandOrder {
public:
    static constexpr uint32_t kDefaultGapWaitMs = 300;
    static constexpr size_t kMaxClients = 64;

    explicit TCommandOrder(uint32_t gapWaitMs = kDefaultGapWaitMs) : gapWaitMs_(gapWaitMs) {}

    // The client's turn for one command: taken by Wait, given back (the command carried out) when it goes.
    class TTurn {
    public:
        TTurn(TTurn&& other) noexcept
            : order_(std::exchange(other.order_, nullptr)),
              ip_(other.ip_),
              port_(other.port_),
              sequence_(other.sequence_) {}
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;
        TTurn& operator=(TTurn&&) = delete;
        ~TTurn() {
            if (order_) order_->done(ip_, port_, sequence_);
        }

    private:
        friend class TCommandOrder;
        TTurn(TCommandOrder* order, uint32_t ip, uint16_t port, uint32_t sequence)
            : order_(order), ip_(ip), port_(port), sequence_(sequence) {}
        TCommandOrder* order_;
        uint32_t ip_;
        uint16_t port_;
        uint32_t sequence_;
    };

    // Sequence 0 (a message without a number) takes part in no order.
    TTurn Wait(uint32_t ip, uint16_t port, uint32_t sequence);

private:
    struct TClient {
        uint32_t Applied = 0;  // every number up to this one is carried out or given up on
        uint64_t LastUse = 0;
    };
    void done(uint32_t ip, uint16_t port, uint32_t sequence);
    void forgetIdlest();

    const uint32_t gapWaitMs_;
    std::mutex lock_;  // leaf
    std::condition_variable changed_;
    std::map<std::pair<uint32_t, uint16_t>, TClient> clients_;
    uint64_t uses_ = 0;
};

}  // namespace sorrel
