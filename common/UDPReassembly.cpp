/*
 * Puts framed messages back together from their fragments. Add reads the fragment head, then under
 * the lock drops expired partial messages and finds or opens the record for this sender, user id
 * and sequence. It copies the fragment into its slot by index and hands the record out once its
 * mask is full. Count reports how many partial records remain.
 */
#include "common/UDPReassembly.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sorrel {
namespace {

uint32_t datagramLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Compares 32-bit ticks by signed difference, so it still works across wrap-around: a deadline of
// 0xFFFFFFF0 and now of 0x10 differ by 0x20, which counts as expired.
bool expired(uint32_t deadline, uint32_t now) {
    return static_cast<int32_t>(now - deadline) > 0;
}

}  // namespace

int32_t TUDPReassembly::Count() const {
    std::lock_guard lock(lock_);
    return static_cast<int32_t>(partials_.size());
}

bool TUDPReassembly::Add(const uint8_t* datagram, int32_t length, uint32_t ip, uint16_t port, uint32_t now,
                         uint32_t timeoutMs, std::unique_ptr<TMessage>& complete) {
    if (length < kHeadSize) return false;
    const uint32_t userID = datagramLE32(datagram + 6);
    const uint32_t sequence = datagramLE32(datagram + 10);
    const uint8_t count = datagram[14];
    const uint8_t index = datagram[15];
    const int32_t payload = length - kHeadSize;
    // Every fragment but the last is full, so the body is contiguous and its length exact.
    if (count == 0 || count > kMaxFragments || index >= count || payload < 1 ||
        (index + 1 < count && payload != kFragmentSize) || payload > kFragmentSize)
        return false;

    std::lock_guard lock(lock_);
    std::erase_if(partials_, [now](const std::unique_ptr<TMessage>& p) { return expired(p->deadline, now); });
    // The search runs from the newest end, and the reverse iterator is kept so the finished record
    // can be moved out and erased below.
    auto it = std::find_if(partials_.rbegin(), partials_.rend(), [&](const std::unique_ptr<TMessage>& p) {
        return p->userID == userID && p->sequence == sequence && p->ip == ip && p->port == port;
    });
    TMessage* record;
    if (it == partials_.rend()) {
        const auto fromSender = std::count_if(partials_.begin(), partials_.end(),
                                              [&](const auto& p) { return p->ip == ip && p->port == port; });
        // A sender at its own limit gets no new record, while a full table instead loses its
        // oldest record to make room.
        if (fromSender >= kMaxPartialsPerSender) return false;
        if (static_cast<int32_t>(partials_.size()) >= kMaxPartials) partials_.erase(partials_.begin());
        auto fresh = std::make_unique<TMessage>();
        fresh->ip = ip;
        fresh->port = port;
        fresh->userID = userID;
        fresh->sequence = sequence;
        fresh->deadline = now + timeoutMs;
        fresh->count = count;
        fresh->total = 0;
        // Bits below count start clear and all bits above are set, so the mask becomes all ones
        // exactly when every fragment is in: a count of 3 starts at 0xFFFFFFF8.
        fresh->mask = ~((1u << count) - 1);
        record = fresh.get();
        partials_.push_back(std::move(fresh));
        it = partials_.rbegin();
    } else {
        record = it->get();
    }
    const uint32_t bit = 1u << index;
    // A fragment that disagrees with the record's count, or repeats an index already filed, is
    // refused without changing the record; a record just opened for it stays until it expires or
    // is evicted.
    if (count != record->count || (record->mask & bit)) return false;
    record->mask |= bit;
    std::memcpy(record->data + index * kFragmentSize, datagram + kHeadSize, static_cast<size_t>(payload));
    // Every fragment before the last is full, so three fragments with a last one of 100 bytes give
    // a total of 2×1284+100 = 2668.
    record->total += payload;
    if (record->mask != 0xFFFFFFFFu) return false;
    complete = std::move(*it);
    // std::next(it).base() is the forward iterator to the element it points at.
    partials_.erase(std::next(it).base());
    return true;
}

}  // namespace sorrel
