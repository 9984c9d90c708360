/*
 * Keeps per-IPv4-address bounds under one lock: at most kAnswersPerSecond answers in a one-second
 * window, a confirmed mark lasting kConfirmedMs, and one free batch per kFreeBatchMs. Both maps
 * are capped at kMaxEntries, and only a new address arriving at a full map triggers pruning of
 * stale entries.
 */
#include "service/UpTaskLimits.h"

namespace sorrel {

namespace {

bool within(uint32_t since, uint32_t now, uint32_t span) {
    // Unsigned subtraction survives the tick wrapping: since 0xFFFFFF00 and now 0x100 give 512.
    return now - since < span;
}

}  // namespace

bool TServeLimits::AllowAnswer(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    if (rates_.size() >= kMaxEntries && rates_.find(ip) == rates_.end()) pruneRates(now);
    TRate& rate = rates_[ip];
    // Count 0 catches a fresh entry. With a window started at 5000, a call at 6000 differs by
    // exactly 1000, which is not under 1000, so the window restarts.
    if (rate.Count == 0 || !within(rate.WindowStart, now, 1000)) {
        rate.WindowStart = now;
        rate.Count = 0;
    }
    // With 32 answers already in the window, the 33rd is refused and counted in refused_.
    if (rate.Count >= kAnswersPerSecond) {
        ++refused_;
        return false;
    }
    ++rate.Count;
    return true;
}

void TServeLimits::Confirm(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    if (peers_.size() >= kMaxEntries && peers_.find(ip) == peers_.end()) {
        prunePeers(now);
        // When pruning frees no room, the confirmation is dropped without notice.
        if (peers_.size() >= kMaxEntries) return;
    }
    TPeer& peer = peers_[ip];
    peer.ConfirmedTick = now;
    peer.ConfirmedSet = true;
}

bool TServeLimits::Confirmed(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    const auto it = peers_.find(ip);
    return it != peers_.end() && it->second.ConfirmedSet &&
           within(it->second.ConfirmedTick, now, kConfirmedMs);
}

bool TServeLimits::TakeFreeBatch(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    if (peers_.size() >= kMaxEntries && peers_.find(ip) == peers_.end()) {
        prunePeers(now);
        // A table full of used free batches hands out no more.
        if (peers_.size() >= kMaxEntries) return false;
    }
    TPeer& peer = peers_[ip];
    // A second free batch inside kFreeBatchMs of the first is refused.
    if (peer.FreeBatchSet && within(peer.FreeBatchTick, now, kFreeBatchMs)) return false;
    peer.FreeBatchTick = now;
    peer.FreeBatchSet = true;
    return true;
}

uint64_t TServeLimits::RefusedAnswers() {
    std::lock_guard guard(lock_);
    return refused_;
}

void TServeLimits::pruneRates(uint32_t now) {
    for (auto it = rates_.begin(); it != rates_.end();)
        it = within(it->second.WindowStart, now, 1000) ? std::next(it) : rates_.erase(it);
    // All still counting: the table stays bounded by forgetting them (their bound restarts).
    if (rates_.size() >= kMaxEntries) rates_.clear();
}

void TServeLimits::prunePeers(uint32_t now) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        const TPeer& p = it->second;
        // An entry stays while either its confirmation or its free batch is still within its span.
        const bool keep = (p.ConfirmedSet && within(p.ConfirmedTick, now, kConfirmedMs)) ||
                          (p.FreeBatchSet && within(p.FreeBatchTick, now, kFreeBatchMs));
        it = keep ? std::next(it) : peers_.erase(it);
    }
    // Still full: forgetting used free batches would hand them out again, so confirmed peers go first.
    for (auto it = peers_.begin(); it != peers_.end() && peers_.size() >= kMaxEntries;)
        it = it->second.FreeBatchSet ? std::next(it) : peers_.erase(it);
}

}  // namespace sorrel
