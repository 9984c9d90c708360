/*
 * Keeps each request's answer by key, so a repeat is answered from the store instead of run again.
 * Begin expires old entries, then reports the key as new, running or answered. End fills in the
 * answer. order_ lists keys oldest first, and both expiry and the size cap drop from its front.
 */
#include "service/commands/RecentReplies.h"

namespace sorrel {

TRecentReplies::TSeen TRecentReplies::Begin(const TKey& key, uint32_t nowTick, std::vector<uint8_t>& answer) {
    std::lock_guard guard(lock_);
    expire(nowTick);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        if (!it->second.Done) return TSeen::Running;
        answer = it->second.Answer;
        return TSeen::Answered;
    }
    // Makes room for the new key by dropping the oldest entries.
    while (entries_.size() >= kMaxEntries && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    entries_[key].Tick = nowTick;
    order_.push_back(key);
    return TSeen::New;
}

void TRecentReplies::End(const TKey& key, const uint8_t* reply, int32_t length) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;  // pushed out meanwhile by newer requests
    it->second.Done = true;
    // With no reply or length 0 the answer stays empty, but Done still makes later repeats return
    // Answered.
    if (reply != nullptr && length > 0) it->second.Answer.assign(reply, reply + length);
}

size_t TRecentReplies::Size() {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void TRecentReplies::expire(uint32_t nowTick) {
    // Ticks wrap; the difference does not.
    while (!order_.empty()) {
        const auto it = entries_.find(order_.front());
        // Stops at the first young entry, since all later ones are younger. With nowTick 100 and
        // Tick 0xFFFFFF00 the difference is 356, which is kept.
        if (it != entries_.end() && nowTick - it->second.Tick < kKeepMs) return;
        if (it != entries_.end()) entries_.erase(it);
        order_.pop_front();
    }
}

}  // namespace sorrel
