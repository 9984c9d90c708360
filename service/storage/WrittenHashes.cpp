/*
 * Keeps a running SHA-1 for each segment over bytes written in order from its first byte. Written
 * feeds it, and Overwritten, Forget and SetLayout start it over. Bytes that cannot be hashed at
 * once are queued and later hashed by a pool drain job or by Take. Busy marks the one thread
 * allowed to update a context outside the lock. The state lives in a TCore shared with queued
 * jobs, and Epoch tells a job that its layout was replaced.
 */
#include "service/storage/WrittenHashes.h"

#include <algorithm>

namespace sorrel {

TWrittenHashes::TWrittenHashes(TJobPool* pool) : pool_(pool), core_(std::make_shared<TCore>()) {}

void TWrittenHashes::SetLayout(const TFileLayout& layout) {
    TCore& c = *core_;
    std::unique_lock guard(c.Lock);
    // Waits until no hasher is using a context outside the lock, since clearing States would free
    // a context still in use.
    c.Idle.wait(guard, [&c] {
        return std::none_of(c.States.begin(), c.States.end(), [](const auto& s) { return s.second.Busy; });
    });
    // Drain jobs still queued carry the old epoch and return without touching the new states.
    ++c.Epoch;
    c.Layout = layout;
    c.States.clear();
}

TWrittenHashes::TState& TWrittenHashes::TCore::Made(int32_t segment) {
    auto [at, made] = States.try_emplace(segment);
    if (made) at->second.End = Layout.SegmentOffset(segment);
    return at->second;
}

void TWrittenHashes::TCore::StartOverIfMade(int32_t segment) {
    if (auto at = States.find(segment); at != States.end()) StartOver(segment, at->second);
}

void TWrittenHashes::TCore::StartOver(int32_t segment, TState& s) {
    s.End = Layout.SegmentOffset(segment);
    s.Queue.clear();
    s.Queued = 0;
    // A busy hasher is still updating Context outside the lock; Restart makes it reset Context
    // before its next batch, which wipes what it adds now.
    if (s.Busy)
        s.Restart = true;
    else
        s.Context.Reset();
}

void TWrittenHashes::piece(int32_t segment, TState& s, const TDataNode& node, int64_t skip, int64_t length) {
    TCore& c = *core_;
    s.End += length;
    // Hashing at once needs nothing ahead of it, because a waiting queue or a busy hasher would be
    // overtaken.
    if (!node.Shared && !s.Busy && s.Queue.empty()) {
        // A peer's block in a buffer the cache reuses once written, with nothing before it waiting:
        // hashed at once (a kilobyte), so no copy is made.
        s.Context.Update(node.Bytes() + skip, size_t(length));
        return;
    }
    TPiece p;
    p.Length = length;
    if (node.Shared) {
        p.Holder = node.Shared;
        p.Bytes = node.Bytes() + skip;
    } else {
        p.Copy.assign(node.Bytes() + skip, node.Bytes() + skip + length);
        p.Bytes = p.Copy.data();
    }
    s.Queue.push_back(std::move(p));
    s.Queued += length;
    const bool whole = s.End == c.Layout.SegmentOffset(segment) + c.Layout.SegmentLength(segment);
    // At most one drain job per segment is on the pool; without a pool the queue waits for Take.
    if ((s.Queued >= kDrainBytes || whole) && pool_ && !s.Scheduled && !s.Busy) {
        s.Scheduled = true;
        pool_->Submit([core = core_, epoch = c.Epoch, segment] { drain(core, epoch, segment); });
    }
}

void TWrittenHashes::Written(int64_t position, const TDataNode* nodes, size_t count) {
    TCore& c = *core_;
    std::lock_guard guard(c.Lock);
    const int64_t segmentBytes = c.Layout.SegmentBytes();
    if (segmentBytes <= 0) return;
    int64_t at = position;
    for (size_t i = 0; i < count; ++i) {
        const TDataNode& node = nodes[i];
        for (int64_t done = 0; done < node.Length;) {
            // With 100-byte segments 2 and 3, an 80-byte node at 250 is split: 50 bytes go to
            // segment 2 (min(80, 300 − 250)), then 30 go to segment 3.
            const int32_t segment = int32_t(at / segmentBytes);
            // A run past the last segment ends the whole call, later nodes included.
            if (segment >= c.Layout.Segments) return;
            TState& s = c.Made(segment);
            const int64_t first = c.Layout.SegmentOffset(segment);
            const int64_t n = std::min(node.Length - done, first + c.Layout.SegmentLength(segment) - at);
            // Over bytes already hashed: what lies there now is no longer what the hash holds.
            if (at < s.End) c.StartOver(segment, s);
            // After a start-over End is the segment's first byte, so a run beginning there is
            // hashed and any later run is left out.
            if (at == s.End) piece(segment, s, node, done, n);
            at += n;
            done += n;
        }
    }
}

void TWrittenHashes::Overwritten(int64_t position, int64_t length) {
    TCore& c = *core_;
    std::lock_guard guard(c.Lock);
    const int64_t segmentBytes = c.Layout.SegmentBytes();
    if (segmentBytes <= 0 || length <= 0) return;
    // With 100-byte segments, 100 bytes at 150 touch segments 1 and 2; last is clamped so no index
    // goes beyond the final segment.
    const int64_t last = std::min<int64_t>((position + length - 1) / segmentBytes, c.Layout.Segments - 1);
    for (int64_t i = position / segmentBytes; i <= last; ++i)
        c.StartOverIfMade(int32_t(i));
}

void TWrittenHashes::Forget(int32_t segment) {
    TCore& c = *core_;
    std::lock_guard guard(c.Lock);
    c.StartOverIfMade(segment);
}

void TWrittenHashes::TCore::HashQueue(std::unique_lock<std::mutex>& guard, TState& s) {
    for (;;) {
        if (s.Restart) {
            s.Context.Reset();
            s.Restart = false;
        }
        if (s.Queue.empty()) return;
        std::deque<TPiece> batch;
        batch.swap(s.Queue);
        s.Queued = 0;
        // Busy keeps every other hasher off the context, and the layout from changing, meanwhile.
        guard.unlock();
        for (const TPiece& p : batch)
            s.Context.Update(p.Bytes, size_t(p.Length));
        batch.clear();  // the buffers go back outside the lock
        guard.lock();
    }
}

void TWrittenHashes::drain(const std::shared_ptr<TCore>& core, uint64_t epoch, int32_t segment) {
    TCore& c = *core;
    std::unique_lock guard(c.Lock);
    // A job of an older layout, or for a segment that has no state, finds nothing to do.
    if (c.Epoch != epoch) return;
    const auto at = c.States.find(segment);
    if (at == c.States.end()) return;
    TState& s = at->second;
    // Cleared before hashing so that bytes queued later can schedule a fresh job.
    s.Scheduled = false;
    // A Take that is hashing takes the queue along.
    if (s.Busy) return;
    s.Busy = true;
    c.HashQueue(guard, s);
    s.Busy = false;
    // Wakes SetLayout and Take, which wait for Busy to clear.
    c.Idle.notify_all();
}

void TWrittenHashes::Take(int32_t segment, TSHA1Context& context, int64_t& end) {
    TCore& c = *core_;
    std::unique_lock guard(c.Lock);
    // The segment is looked up again after the wait: a new layout may have come meanwhile.
    c.Idle.wait(guard, [&] {
        const auto at = c.States.find(segment);
        return at == c.States.end() || !at->second.Busy;
    });
    const auto at = c.States.find(segment);
    // No state means nothing was written here, so the hash is empty and ends at the segment's
    // first byte.
    if (at == c.States.end()) {
        context.Reset();
        end = c.Layout.SegmentOffset(segment);
        return;
    }
    TState& s = at->second;
    s.Busy = true;
    c.HashQueue(guard, s);
    s.Busy = false;
    c.Idle.notify_all();
    // The context is copied out and the state keeps its own, so later writes extend the same hash.
    context = s.Context;
    end = s.End;
}

}  // namespace sorrel
