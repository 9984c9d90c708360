/*
 * Holds back each client's numbered command until the command numbered just before it is carried
 * out, or until gapWaitMs passes. Wait registers the client, sleeps on changed_ and returns a
 * TTurn whose destructor calls done. done raises the client's Applied mark and wakes every waiter,
 * which then re-checks its own client. Clients are keyed by address and port under lock_, and the
 * map is capped by dropping the one with the oldest LastUse stamp.
 */
#include "service/commands/CommandOrder.h"

#include <chrono>

namespace sorrel {

namespace {

// Numbers wrap: compared by their distance.
int32_t Distance(uint32_t from, uint32_t to) {
    // Unsigned subtraction then a signed view: from 0xFFFFFFFF to 1 gives 2, so numbers just past
    // the wrap still count as ahead.
    return static_cast<int32_t>(to - from);
}

}  // namespace

TCommandOrder::TTurn TCommandOrder::Wait(uint32_t ip, uint16_t port, uint32_t sequence) {
    if (sequence == 0) return TTurn(nullptr, ip, port, sequence);
    std::unique_lock guard(lock_);
    const auto key = std::make_pair(ip, port);
    auto it = clients_.find(key);
    if (it == clients_.end()) {
        if (clients_.size() >= kMaxClients) forgetIdlest();
        // Applied starts one below the first number seen, so that command passes at once (Distance
        // 1).
        it = clients_.emplace(key, TClient{sequence - 1, 0}).first;
    }
    it->second.LastUse = ++uses_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gapWaitMs_);
    // The map's nodes stay put while others are added; a forgotten client is looked up again.
    while (true) {
        it = clients_.find(key);
        // Zero or negative means a repeat or an older number, which also goes at once.
        if (it == clients_.end() || Distance(it->second.Applied, sequence) <= 1) break;
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
            it = clients_.find(key);
            // The one before never came: the order goes on from here.
            if (it != clients_.end() && Distance(it->second.Applied, sequence) > 1)
                it->second.Applied = sequence - 1;
            break;
        }
    }
    return TTurn(this, ip, port, sequence);
}

void TCommandOrder::done(uint32_t ip, uint16_t port, uint32_t sequence) {
    {
        std::lock_guard guard(lock_);
        auto it = clients_.find(std::make_pair(ip, port));
        // A late older command never moves Applied back.
        if (it == clients_.end() || Distance(it->second.Applied, sequence) <= 0) return;
        it->second.Applied = sequence;
    }
    changed_.notify_all();
}

void TCommandOrder::forgetIdlest() {
    auto idlest = clients_.begin();
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->second.LastUse < idlest->second.LastUse) idlest = it;
    // Guards an empty map, where begin equals end.
    if (idlest != clients_.end()) clients_.erase(idlest);
}

}  // namespace sorrel
