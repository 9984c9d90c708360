/*
 * Hands out fixed-size receive buffers, either from a free list or newly allocated while the
 * number in existence is under the limit. Each buffer goes back through the deleter of its shared
 * pointer, which keeps the pool alive and then either keeps the buffer for reuse or frees it.
 * `Take` loops: it tries under the lock, checks its stop condition, asks for room and waits a
 * bounded time before trying again.
 */
#include "service/storage/ReceiveBuffers.h"

#include <algorithm>
#include <chrono>

namespace sorrel {

namespace {

// Rounds down to whole buffers and never goes below two: 200000 bytes gives 3 buffers, and 65536
// gives 2.
int32_t buffersFor(int64_t bytes) {
    return int32_t(std::max<int64_t>(bytes / TReceiveBuffers::kBufferBytes, 2));
}

}  // namespace

// The constructor is private, so `std::make_shared` cannot reach it; the pool must be owned by a
// shared pointer for `shared_from_this` in `Take` to work.
std::shared_ptr<TReceiveBuffers> TReceiveBuffers::Create(int64_t limitBytes) {
    return std::shared_ptr<TReceiveBuffers>(new TReceiveBuffers(limitBytes));
}

TReceiveBuffers::TReceiveBuffers(int64_t limitBytes) : limit_(buffersFor(limitBytes)) {}

TReceiveBuffer TReceiveBuffers::Take(const std::function<bool()>& stopped,
                                     const std::function<void()>& makeRoom) {
    std::unique_ptr<uint8_t[]> buffer;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            } else if (existing_ < limit_) {
                ++existing_;
                buffer = std::make_unique_for_overwrite<uint8_t[]>(size_t(kBufferBytes));
            }
            if (buffer) {
                ++inUse_;
                break;
            }
        }
        // The stop condition is asked only after a buffer could not be had, so a free buffer is
        // still handed out while stopping.
        if (stopped && stopped()) return nullptr;
        if (makeRoom) makeRoom();
        std::unique_lock guard(lock_);
        // Bounded, so a stop that cannot signal this condition is seen soon.
        returned_.wait_for(guard, std::chrono::milliseconds(100),
                           [this] { return !free_.empty() || existing_ < limit_; });
    }
    // The deleter below owns the memory from here on; it does not delete the memory itself but
    // hands it back to the pool.
    uint8_t* raw = buffer.release();
    std::shared_ptr<TReceiveBuffers> self = shared_from_this();
    return TReceiveBuffer(raw, [self](uint8_t* p) { self->giveBack(p); });
}

void TReceiveBuffers::giveBack(uint8_t* raw) {
    std::unique_ptr<uint8_t[]> buffer(raw);
    {
        std::lock_guard guard(lock_);
        --inUse_;
        // After the limit was lowered, a returning buffer is freed rather than kept, until the
        // count in existence is back at the limit.
        if (existing_ > limit_) {
            --existing_;
        } else {
            free_.push_back(std::move(buffer));
        }
    }
    returned_.notify_one();
}

void TReceiveBuffers::SetLimit(int64_t bytes) {
    std::lock_guard guard(lock_);
    limit_ = buffersFor(bytes);
    while (existing_ > limit_ && !free_.empty()) {
        free_.pop_back();
        --existing_;
    }
    returned_.notify_all();
}

int64_t TReceiveBuffers::LimitBytes() const {
    std::lock_guard guard(lock_);
    return int64_t(limit_) * kBufferBytes;
}

int32_t TReceiveBuffers::InUse() const {
    std::lock_guard guard(lock_);
    return inUse_;
}

bool TReceiveBuffers::Short() const {
    std::lock_guard guard(lock_);
    // With a limit of 8 buffers, this holds from 6 in use.
    return inUse_ * 4 >= limit_ * 3;
}

}  // namespace sorrel
