#include "common/Queues.h"

#include <cstdlib>
#include <stdexcept>

namespace sorrel {

TPointerQueue::TPointerQueue(int32_t capacity) : capacity_(capacity) {
    if (capacity <= 0) throw std::invalid_argument("TPointerQueue.Create: capacity must be above 0");
    items_.assign(static_cast<size_t>(capacity), nullptr);
}

bool TPointerQueue::Push(void* pointer) {
    std::lock_guard guard(lock_);
    if (count_ >= capacity_) return false;
    items_[static_cast<size_t>(tail_)] = pointer;
    tail_ = (tail_ + 1) % capacity_;
    ++count_;
    return true;
}

bool TPointerQueue::Pop(void*& pointer) {
    pointer = nullptr;
    std::lock_guard guard(lock_);
    if (count_ <= 0) return false;
    pointer = items_[static_cast<size_t>(head_)];
    head_ = (head_ + 1) % capacity_;
    --count_;
    return true;
}

int32_t TPointerQueue::Count() const {
    std::lock_guard guard(lock_);
    return count_;
}

void TStaticMemoryManager::FreeArea::operator()(void* p) const {
    std::free(p);
}

namespace {

uint8_t* allocArea(int32_t blockSize, int32_t blockCount) {
    if (blockSize <= 0 || blockCount <= 0)
        throw std::runtime_error("TStaticMemoryManager.Create: Unable to alloc memory");
    void* p = std::calloc(static_cast<size_t>(blockCount), static_cast<size_t>(blockSize));
    if (p == nullptr) throw std::runtime_error("TStaticMemoryManager.Create: Unable to alloc memory");
    return static_cast<uint8_t*>(p);
}

}  // namespace

TStaticMemoryManager::TStaticMemoryManager(int32_t blockSize, int32_t blockCount)
    : blockSize_(blockSize),
      blockCount_(blockCount),
      area_(allocArea(blockSize, blockCount)),
      freeQueue_(blockCount) {
    for (int32_t i = 0; i < blockCount; ++i) {
        if (!freeQueue_.Push(area_.get() + static_cast<size_t>(i) * static_cast<size_t>(blockSize)))
            throw std::runtime_error("TStaticMemoryManager.Create: Initialize FreeQueue error");
    }
}

bool TStaticMemoryManager::AllocBlock(void*& block) {
    return freeQueue_.Pop(block);
}

bool TStaticMemoryManager::FreeBlock(void* block) {
    return freeQueue_.Push(block);
}

TStaticBufferQueue::TStaticBufferQueue(int32_t blockSize, int32_t blockCount)
    : pool_(blockSize, blockCount), ready_(blockCount) {}

}  // namespace sorrel
