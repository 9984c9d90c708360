// Fixed-capacity, allocation-free hand-over structures: a locked ring of pointers, a pool of equal
// blocks cut from one allocation, and the pair of both used as receive buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sorrel {

// First in, first out; each push or pop holds the ring's own lock.
class TPointerQueue {
public:
    // A capacity of 0 or less is refused with std::invalid_argument.
    explicit TPointerQueue(int32_t capacity);

    bool Push(void* pointer);
    bool Pop(void*& pointer);
    int32_t Count() const;
    int32_t Capacity() const { return capacity_; }

private:
    mutable std::mutex lock_;
    std::vector<void*> items_;
    int32_t head_ = 0;
    int32_t tail_ = 0;
    int32_t count_ = 0;
    int32_t capacity_;
};

// Blocks come out of a fresh pool zero-filled and in address order, later in the order they were
// returned. Callers return each block exactly once, before the pool is destroyed.
class TStaticMemoryManager {
public:
    // Throws std::runtime_error "TStaticMemoryManager.Create: Unable to alloc memory" when the area
    // cannot be had (a size or count of 0 or less included).
    TStaticMemoryManager(int32_t blockSize, int32_t blockCount);

    bool AllocBlock(void*& block);
    bool FreeBlock(void* block);
    int32_t BlockSize() const { return blockSize_; }
    int32_t BlockCount() const { return blockCount_; }
    int32_t FreeCount() const { return freeQueue_.Count(); }

private:
    struct FreeArea {
        void operator()(void* p) const;
    };

    int32_t blockSize_;
    int32_t blockCount_;
    std::unique_ptr<uint8_t, FreeArea> area_;
    TPointerQueue freeQueue_;
};

// Take a free block, fill it, queue it as ready; another thread pops it, uses it and frees it.
class TStaticBufferQueue {
public:
    TStaticBufferQueue(int32_t blockSize, int32_t blockCount);

    bool AllocBuffer(void*& block) { return pool_.AllocBlock(block); }
    bool FreeBuffer(void* block) { return pool_.FreeBlock(block); }
    bool PushReady(void* block) { return ready_.Push(block); }
    bool PopReady(void*& block) { return ready_.Pop(block); }
    int32_t ReadyCount() const { return ready_.Count(); }
    int32_t BlockSize() const { return pool_.BlockSize(); }
    int32_t BlockCount() const { return pool_.BlockCount(); }

private:
    TStaticMemoryManager pool_;
    TPointerQueue ready_;
};

}  // namespace sorrel
