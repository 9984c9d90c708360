#include "service/storage/DiskCacheClass.h"

#include <sys/uio.h>
#include <algorithm>

#include <cstring>
#include <thread>

namespace sorrel {

TWriteCache::TWriteCache(TDataStream* stream, TWrittenEvent onWritten, std::mutex* dataLock,
                         TWriteCacheMsg* registry)
    : stream_(stream), onWritten_(std::move(onWritten)), dataLock_(dataLock), registry_(registry) {
    if (registry_) runPause_ = registry_->runPause_;
}

TWriteCache::~TWriteCache() {
    Flush(-1);
    // Pieces that could not be written are dropped here; they were never reported as written.
    std::lock_guard guard(lock_);
    changePending(-pending_.load());
    nodes_.clear();
}

std::chrono::steady_clock::time_point TWriteCache::LastFlush() const {
    std::lock_guard guard(lock_);
    return lastFlush_;
}

void TWriteCache::changePending(int64_t delta) {
    pending_.fetch_add(delta, std::memory_order_relaxed);
    if (registry_) registry_->notePending(delta);
}

TDataNode TWriteCache::MakeNode(const void* data, int64_t length) {
    TDataNode node;
    node.Length = length;
    if (length > 0) {
        node.Data = std::make_unique_for_overwrite<uint8_t[]>(size_t(length));
        std::memcpy(node.Data.get(), data, size_t(length));
    }
    return node;
}

TDataNode TWriteCache::ShareNode(const TReceiveBuffer& buffer, const void* data, int64_t length) {
    TDataNode node;
    node.Length = length;
    node.Shared = buffer;
    node.Slice = static_cast<const uint8_t*>(data);
    return node;
}

std::unique_ptr<uint8_t[]> TWriteCache::takeBuffer() {
    {
        std::lock_guard guard(poolLock_);
        if (!pool_.empty()) {
            std::unique_ptr<uint8_t[]> buffer = std::move(pool_.back());
            pool_.pop_back();
            return buffer;
        }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(size_t(kPooledBytes));
}

void TWriteCache::recycle(std::vector<TDataNode>& written) {
    std::lock_guard guard(poolLock_);
    for (TDataNode& node : written)
        if (node.Pooled && node.Data && pool_.size() < kPoolBuffers) pool_.push_back(std::move(node.Data));
}

bool TWriteCache::Add(const void* data, int64_t length, int32_t key, int64_t position, bool payLater) {
    if (length <= 0) return true;
    if (HasWriteError() && !Flush(-1)) return false;
    TDataNode node;
    if (length <= kPooledBytes) {
        node.Data = takeBuffer();
        node.Pooled = true;
        node.Length = length;
        std::memcpy(node.Data.get(), data, size_t(length));
    } else {
        node = MakeNode(data, length);
    }
    node.Key = key;
    node.Position = position;
    return AddNode(std::move(node), payLater);
}

bool TWriteCache::AddNode(TDataNode node, bool payLater) {
    const int64_t length = node.Length;
    if (length <= 0) return true;
    if (HasWriteError() && !Flush(-1)) return false;
    bool writeNow = false;
    {
        std::lock_guard guard(lock_);
        nodes_.push_back(std::move(node));
        pending_.fetch_add(length, std::memory_order_relaxed);
        if (registry_) writeNow = registry_->notePending(length);
    }
    // Intake far above what the flusher writes: the adder pays for its own pieces, which bounds the
    // memory at any rate.
    if (writeNow) {
        if (payLater)
            owed_ = true;
        else
            Flush(-1);
    }
    return true;
}

void TWriteCache::PayOwed() {
    if (owed_.exchange(false)) Flush(-1);
}

bool TWriteCache::Flush(int32_t key) {
    std::lock_guard flushGuard(flushLock_);
    std::vector<TDataNode> taken;
    {
        std::lock_guard guard(lock_);
        lastFlush_ = std::chrono::steady_clock::now();
        if (key == -1) {
            taken.swap(nodes_);
        } else {
            auto split = std::stable_partition(nodes_.begin(), nodes_.end(),
                                               [key](const TDataNode& n) { return n.Key != key; });
            taken.assign(std::make_move_iterator(split), std::make_move_iterator(nodes_.end()));
            nodes_.erase(split, nodes_.end());
        }
        int64_t bytes = 0;
        for (const TDataNode& n : taken)
            bytes += n.Length;
        changePending(-bytes);
    }
    if (taken.empty()) {
        if (key == -1) writeError_.store(0);
        return true;
    }

    std::vector<TDataNode> failed;
    const int error = writeNodes(taken, failed);
    // Failed nodes were moved out: what is left in taken was written.
    recycle(taken);
    if (failed.empty()) {
        if (key == -1) writeError_.store(0);
        return true;
    }
    {
        // Unwritten pieces go back in front of anything added meanwhile: they are older, and a later
        // piece for the same bytes must still win.
        std::lock_guard guard(lock_);
        int64_t bytes = 0;
        for (const TDataNode& n : failed)
            bytes += n.Length;
        nodes_.insert(nodes_.begin(), std::make_move_iterator(failed.begin()),
                      std::make_move_iterator(failed.end()));
        changePending(bytes);
        writeError_.store(error);
    }
    if (OnWriteError) OnWriteError(error);
    return false;
}

int TWriteCache::writeNodes(std::vector<TDataNode>& nodes, std::vector<TDataNode>& failed) {
    std::unique_lock<std::mutex> dataGuard;
    if (dataLock_) dataGuard = std::unique_lock(*dataLock_);
    // Stable: pieces for the same position keep their arrival order, so the newest is written last.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const TDataNode& a, const TDataNode& b) { return a.Position < b.Position; });

    int lastError = 0;
    std::vector<iovec> pieces;  // the run, written from where its bytes lie
    size_t runFirst = 0;        // nodes [runFirst, runLast) make up the run
    int64_t runLength = 0;
    int64_t runEnd = 0;
    auto writeRun = [&](size_t runLast) {
        if (runLength == 0) return;
        const int64_t runStart = runEnd - runLength;
        if (stream_) {
            const int error = WriteFullyV(*stream_, pieces.data(), int(pieces.size()), runStart);
            if (error != 0) {
                lastError = error;
                for (size_t i = runFirst; i < runLast; ++i)
                    failed.push_back(std::move(nodes[i]));
            } else {
                if (OnRunWritten) OnRunWritten(runStart, nodes.data() + runFirst, runLast - runFirst);
                if (onWritten_) onWritten_(stream_, runLength, runStart);
                // Written: the receive buffers may serve again before the rest of the flush is done.
                for (size_t i = runFirst; i < runLast; ++i)
                    nodes[i].Shared.reset();
            }
        }
        pieces.clear();
        runFirst = runLast;
        runLength = 0;
    };

    for (size_t i = 0; i < nodes.size(); ++i) {
        const TDataNode& node = nodes[i];
        const bool continues = runLength > 0 && node.Position == runEnd;
        if (runLength > 0 && (!continues || runLength + node.Length > kWriteRunBytes)) {
            writeRun(i);
            if (runPause_.count() > 0) std::this_thread::sleep_for(runPause_);
        }
        auto* bytes = const_cast<uint8_t*>(node.Bytes());
        // Slices received one after another into one buffer lie side by side: one piece.
        if (!pieces.empty() && static_cast<uint8_t*>(pieces.back().iov_base) + pieces.back().iov_len == bytes)
            pieces.back().iov_len += size_t(node.Length);
        else
            pieces.push_back(iovec{bytes, size_t(node.Length)});
        runLength += node.Length;
        runEnd = node.Position + node.Length;
    }
    writeRun(nodes.size());
    return lastError;
}

TWriteCacheMsg::TWriteCacheMsg() : buffers_(TReceiveBuffers::Create(receiveLimit())) {
    flusher_.SetInterval(60000);
    flusher_.SetName("cache flush");
    flusher_.SetOnTimer([this](TThreadTimer&) { flushDue(); });
    SetEnabled(true);
}

TWriteCacheMsg::~TWriteCacheMsg() {
    SetEnabled(false);
    std::lock_guard guard(lock_);
    caches_.clear();
}

TWriteCache* TWriteCacheMsg::GetCache(TDataStream* stream, std::mutex* dataLock,
                                      TWriteCache::TWrittenEvent onWritten) {
    std::lock_guard guard(lock_);
    for (const auto& cache : caches_)
        if (cache->Stream() == stream) return cache.get();
    caches_.push_back(std::make_unique<TWriteCache>(stream, std::move(onWritten), dataLock, this));
    return caches_.back().get();
}

bool TWriteCacheMsg::RemoveCache(TDataStream* stream) {
    std::unique_ptr<TWriteCache> removed;
    std::lock_guard guard(lock_);
    for (auto it = caches_.rbegin(); it != caches_.rend(); ++it) {
        if ((*it)->Stream() != stream) continue;
        removed = std::move(*it);
        caches_.erase(std::next(it).base());
        break;
    }
    if (!removed) return true;
    const bool written = removed->Flush(-1);
    removed.reset();
    return written;
}

void TWriteCacheMsg::SetLimit(int32_t mib) {
    limitMiB_.store(std::clamp(mib, 8, 64));
    buffers_->SetLimit(receiveLimit());
}

TReceiveBuffer TWriteCacheMsg::TakeBuffer(const std::function<bool()>& stopped) {
    // At the limit the flusher writes out pending pieces, which lets their buffers come back.
    TReceiveBuffer buffer = buffers_->Take(stopped, [this] { flusher_.Trigger(); });
    // Woken for each batch of pending pieces rather than for each buffer once they run short: the
    // writer keeps ahead of the readers, and buffers that run short while written ones wait to be
    // hashed wake nobody (a flush would free none).
    if (buffer && TotalPending() >= flushBatch()) flusher_.Trigger();
    return buffer;
}

void TWriteCacheMsg::SetEnabled(bool enabled) {
    if (enabled_.exchange(enabled) == enabled) return;
    flusher_.SetEnabled(enabled);
}

bool TWriteCacheMsg::notePending(int64_t delta) {
    const int64_t total = total_.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta <= 0) return false;
    if (total >= LimitBytes()) flusher_.Trigger();
    return total >= 2 * LimitBytes();
}

void TWriteCacheMsg::CheckLimit() {
    writeLargestWhile([this] { return TotalPending() >= LimitBytes() || buffers_->Short(); });
}

void TWriteCacheMsg::flushDue() {
    CheckLimit();
    writeLargestWhile([this] { return TotalPending() >= flushBatch(); });
}

void TWriteCacheMsg::writeLargestWhile(const std::function<bool()>& over) {
    if (!over()) return;
    std::lock_guard guard(lock_);
    while (enabled_.load() && over()) {
        TWriteCache* largest = nullptr;
        for (const auto& cache : caches_)
            if (!largest || cache->Pending() > largest->Pending()) largest = cache.get();
        // A failing write would find the same cache again and again: stop and try at the next check.
        if (!largest || largest->Pending() == 0 || !largest->Flush(-1)) break;
    }
}

}  // namespace sorrel
