// TReceiveBuffers: the buffers range workers receive into. A worker's socket reads straight into one,
// the write cache keeps slices of it as pending pieces, and the buffer comes back here once the last
// slice is written and the worker has moved on: each received byte is copied once, from the kernel.
//
// The number of buffers in existence (in use or free) never exceeds the limit, a share of the write
// cache's: that bounds the memory of all downloads together. A taker at the limit asks for room (the
// owner writes pending pieces out) and waits until a buffer comes back or its stop condition holds.
//
// Thread rules: every call is safe from any thread. A buffer may outlive the pool's owner: each holds
// the pool alive until it comes back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sorrel {

// A shared receive buffer of TReceiveBuffers::kBufferBytes.
using TReceiveBuffer = std::shared_ptr<uint8_t[]>;

class TReceiveBuffers : public std::enable_shared_from_this<TReceiveBuffers> {
public:
    // 64 KiB: a whole number of 4 KiB pieces, and a socket read of a good size.
    static constexpr int64_t kBufferBytes = 65536;

    static std::shared_ptr<TReceiveBuffers> Create(int64_t limitBytes);
    TReceiveBuffers(const TReceiveBuffers&) = delete;
    TReceiveBuffers& operator=(const TReceiveBuffers&) = delete;

    // A free buffer, or a new one while under the limit. At the limit: makeRoom runs (without any lock
    // of the pool) and the taker waits for a buffer to come back, asking stopped now and then; null
    // when stopped says so first.
    TReceiveBuffer Take(const std::function<bool()>& stopped, const std::function<void()>& makeRoom = {});
    // Never lower than two buffers; buffers beyond a lowered limit are freed as they come back.
    void SetLimit(int64_t bytes);
    int64_t LimitBytes() const;
    // Buffers handed out and not yet back.
    int32_t InUse() const;
    // True when at least three quarters of the limit are handed out: pieces should be written out.
    bool Short() const;

private:
    explicit TReceiveBuffers(int64_t limitBytes);
    void giveBack(uint8_t* buffer);

    mutable std::mutex lock_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    int32_t limit_ = 2;     // buffers
    int32_t existing_ = 0;  // in use + free
    int32_t inUse_ = 0;
};

}  // namespace sorrel
