// TRecentReplies: the answers to recent client requests, kept a few seconds by sender address and port,
// user id, sequence number and command code. The client tries a request again when its answer is late,
// with the same sequence number; the repeat gets the kept answer and is not carried out a second time
// (one click moves a task one row). A request with another sequence number is another request.
//
// Failure contract: nothing raises. At most kMaxEntries are kept; the oldest go first, and entries
// older than kKeepMs go at each Begin.
//
// Threads: any thread (the transport's work threads, several at once); one leaf lock.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace sorrel {

class TRecentReplies {
public:
    // Longer than a client tries one request (an add: 9 s), so no try of it is carried out twice.
    static constexpr uint32_t kKeepMs = 15000;
    static constexpr size_t kMaxEntries = 1024;

    struct TKey {
        uint32_t Ip = 0;  // network byte order
        uint16_t Port = 0;
        uint32_t UserId = 0;
        uint32_t Sequence = 0;
        uint16_t Code = 0;
        auto operator<=>(const TKey&) const = default;
    };
    enum class TSeen {
        New,       // carry it out, then call End
        Running,   // a repeat of one still being carried out: drop it, its answer is on the way
        Answered,  // a repeat: answer holds the kept answer (perhaps empty: none was sent)
    };

    TSeen Begin(const TKey& key, uint32_t nowTick, std::vector<uint8_t>& answer);
    // The answer that went out for a request Begin called New (length 0: none).
    void End(const TKey& key, const uint8_t* reply, int32_t length);
    size_t Size();

private:
    struct TEntry {
        uint32_t Tick = 0;
        bool Done = false;
        std::vector<uint8_t> Answer;
    };
    void expire(uint32_t nowTick);

    std::mutex lock_;  // leaf
    std::map<TKey, TEntry> entries_;
    std::deque<TKey> order_;  // oldest first
};

}  // namespace sorrel
