/*
 * Keeps per-address limits on what the service sends to peers, all under one lock. A new address
 * enters a bounded unproven table, kept in age_ in order of last contact, where sends may total
 * only kAmplification times the bytes received from it. A valid token or Prove moves it to a
 * bounded proven table, where blocks are paced by a per-address token bucket instead. Entries
 * lapse after kUnprovenMs or kProvenMs and are dropped when next looked up.
 */
#include "service/peers/UpTaskLimits.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace sorrel {

namespace {

// Threads read the tick before they take the lock, so `now` may lie a little before `since`: that is
// within too.
bool within(uint32_t since, uint32_t now, uint32_t span) {
    // The signed difference survives tick wrap-around: since 0xFFFFFFF0 and now 0x10 give 32,
    // which is within any span above 32. A now before since gives a negative difference, which
    // also counts as within.
    return int32_t(now - since) < int32_t(span);
}

}  // namespace

TServeLimits::TServeLimits() {
    std::random_device random;
    // Token hashes 22 bytes: the secret, 4 address bytes and 2 port bytes. So the secret is 16
    // bytes, filled here as four random words.
    for (size_t i = 0; i < secret_.size(); i += 4) {
        const uint32_t word = random();
        std::memcpy(secret_.data() + i, &word, 4);
    }
}

// Looks in the proven table first and erases a lapsed entry on the spot, so a lapsed proven
// address falls through to the unproven table or to nothing. proven tells which table the result
// came from.
TServeLimits::TEntry* TServeLimits::find(uint32_t ip, uint32_t now, bool& proven) {
    if (auto it = proven_.find(ip); it != proven_.end()) {
        if (within(it->second.ProvenTick, now, kProvenMs)) {
            proven = true;
            return &it->second;
        }
        proven_.erase(it);
    }
    proven = false;
    if (auto it = unproven_.find(ip); it != unproven_.end()) {
        if (within(it->second.LastSeen, now, kUnprovenMs)) return &it->second;
        age_.erase(it->second.Age);
        unproven_.erase(it);
    }
    return nullptr;
}

void TServeLimits::touch(TEntry& e, bool proven, uint32_t now) {
    e.LastSeen = now;
    // Only unproven entries sit in age_; moving one to the end keeps age_ ordered by last contact,
    // oldest first.
    if (!proven) age_.splice(age_.end(), age_, e.Age);
}

bool TServeLimits::makeRoomUnproven(uint32_t now) {
    // Evicts from the front of age_, the least recently touched address, until the table is below
    // kMaxUnproven; false when it is still full.
    while (unproven_.size() >= kMaxUnproven && !age_.empty()) {
        const uint32_t oldest = age_.front();
        auto it = unproven_.find(oldest);
        // Met within this second: forgetting it would restart its bounds, so the newcomer waits instead.
        if (it != unproven_.end() && within(it->second.LastSeen, now, 1000)) return false;
        age_.pop_front();
        unproven_.erase(oldest);
    }
    return unproven_.size() < kMaxUnproven;
}

void TServeLimits::makeRoomProven(uint32_t now) {
    for (auto it = proven_.begin(); it != proven_.end();)
        it = within(it->second.ProvenTick, now, kProvenMs) ? std::next(it) : proven_.erase(it);
    // Proofs take a real exchange, so a full table is rare: the one silent longest makes room.
    while (proven_.size() >= kMaxProven) {
        // The comparator is reversed, so min_element yields the entry with the longest time since
        // its proof.
        auto oldest = std::min_element(proven_.begin(), proven_.end(), [&](const auto& a, const auto& b) {
            return int32_t(now - a.second.ProvenTick) > int32_t(now - b.second.ProvenTick);
        });
        proven_.erase(oldest);
    }
}

TServeLimits::TEntry* TServeLimits::entry(uint32_t ip, uint32_t now, bool& proven) {
    if (TEntry* e = find(ip, now, proven)) {
        touch(*e, proven, now);
        return e;
    }
    // A full unproven table with no evictable entry gives nullptr, and every caller then refuses.
    if (!makeRoomUnproven(now)) return nullptr;
    TEntry& e = unproven_[ip];
    e.LastSeen = now;
    e.Age = age_.insert(age_.end(), ip);
    return &e;
}

bool TServeLimits::Received(uint32_t ip, int64_t bytes, uint32_t now) {
    std::lock_guard guard(lock_);
    bool proven = false;
    TEntry* e = entry(ip, now, proven);
    if (!e) return false;
    e->BytesIn += std::max<int64_t>(bytes, 0);
    return true;
}

bool TServeLimits::AllowAnswer(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    bool proven = false;
    TEntry* e = entry(ip, now, proven);
    if (!e) {
        ++refused_;
        return false;
    }
    // Answers are counted within a one-second window that starts at the first answer after a
    // reset.
    if (e->Answers == 0 || !within(e->AnswerWindow, now, 1000)) {
        e->AnswerWindow = now;
        e->Answers = 0;
    }
    if (e->Answers >= kAnswersPerSecond) {
        ++refused_;
        return false;
    }
    ++e->Answers;
    return true;
}

bool TServeLimits::AllowSend(uint32_t ip, int64_t bytes, uint32_t now) {
    std::lock_guard guard(lock_);
    bool proven = false;
    TEntry* e = entry(ip, now, proven);
    // With 100 bytes received, sends may total 100 × kAmplification bytes; a send that would pass
    // that is refused and not counted.
    if (!e || e->BytesOut + bytes > kAmplification * e->BytesIn) return false;
    e->BytesOut += bytes;
    return true;
}

bool TServeLimits::AllowBlock(uint32_t ip, int64_t bytes, uint32_t now, bool provenRequest) {
    std::lock_guard guard(lock_);
    bool proven = false;
    TEntry* e = entry(ip, now, proven);
    if (!e) return false;
    if (!provenRequest || !proven) {
        if (e->BytesOut + bytes > kAmplification * e->BytesIn) return false;
        e->BytesOut += bytes;
        return true;
    }
    // A rate of 0 lets proven requests through unpaced.
    if (blocksPerSecond_ <= 0) return true;
    const double rate = blocksPerSecond_;
    // Refills at rate tokens a second, capped at one second's worth: at 100 a second, 250 ms adds
    // 25 tokens.
    e->Tokens = std::min(rate, e->Tokens + rate * double(now - e->TokensTick) / 1000.0);
    e->TokensTick = now;
    if (e->Tokens < 1) return false;
    e->Tokens -= 1;
    return true;
}

bool TServeLimits::Proven(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    bool proven = false;
    find(ip, now, proven);
    return proven;
}

void TServeLimits::Prove(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    bool proven = false;
    TEntry* e = find(ip, now, proven);
    if (proven) {
        e->LastSeen = now;
        e->ProvenTick = now;
        return;
    }
    // Copies the unproven entry before erasing it, so its byte counts carry over; the proven entry
    // starts with a full bucket and no probe pending.
    TEntry moved = e ? *e : TEntry{};
    if (e) {
        age_.erase(e->Age);
        unproven_.erase(ip);
    }
    if (proven_.size() >= kMaxProven) makeRoomProven(now);
    moved.LastSeen = now;
    moved.ProvenTick = now;
    moved.ProbeSent = false;
    moved.Tokens = blocksPerSecond_;
    moved.TokensTick = now;
    proven_[ip] = moved;
}

uint64_t TServeLimits::Token(uint32_t ip, uint16_t port) const {
    uint8_t input[22];
    std::memcpy(input, secret_.data(), secret_.size());
    std::memcpy(input + secret_.size(), &ip, 4);
    std::memcpy(input + secret_.size() + 4, &port, 2);
    TSHA1Digest digest{};
    SHA1Buffer(input, sizeof input, digest);
    uint64_t token = 0;
    std::memcpy(&token, digest.data(), sizeof token);
    // A token of 0 means none in the messages, so a hash whose first 8 bytes are 0 is mapped to 1.
    return token != 0 ? token : 1;
}

bool TServeLimits::CheckToken(uint32_t ip, uint16_t port, uint64_t token, int64_t bytes, uint32_t now) {
    if (token == 0 || token != Token(ip, port)) return false;
    // Prove takes lock_ itself, so it runs before this function locks; the message's bytes are
    // then taken off the received count, never below 0.
    Prove(ip, now);
    std::lock_guard guard(lock_);
    bool proven = false;
    if (TEntry* e = find(ip, now, proven))
        e->BytesIn = std::max<int64_t>(e->BytesIn - std::max<int64_t>(bytes, 0), 0);
    return true;
}

bool TServeLimits::StartProbe(uint32_t ip, uint32_t now) {
    std::lock_guard guard(lock_);
    bool proven = false;
    TEntry* e = entry(ip, now, proven);
    if (!e) return false;
    // At most one probe per address per kProbeMs.
    if (e->ProbeSent && within(e->ProbeTick, now, kProbeMs)) return false;
    e->ProbeSent = true;
    e->ProbeTick = now;
    return true;
}

void TServeLimits::SetBlocksPerSecond(int32_t blocks) {
    std::lock_guard guard(lock_);
    // A negative rate becomes 0, which AllowBlock treats as unpaced.
    blocksPerSecond_ = std::max(blocks, 0);
}

uint64_t TServeLimits::RefusedAnswers() {
    std::lock_guard guard(lock_);
    return refused_;
}

size_t TServeLimits::ProvenCount() {
    std::lock_guard guard(lock_);
    return proven_.size();
}

size_t TServeLimits::UnprovenCount() {
    std::lock_guard guard(lock_);
    return unproven_.size();
}

}  // namespace sorrel
