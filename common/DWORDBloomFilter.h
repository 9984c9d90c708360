// TDWORDBloomFilter: a locked, fixed-capacity set of 32-bit values in owned memory (an exact set,
// whatever its name says). 0xFFFFFFFF marks a free slot and so can never be stored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/uDataStructures.h"

namespace sorrel {

class TDWORDBloomFilter {
public:
    // A hash table of capacity buckets and capacity one-item blocks; no table for a capacity of 0.
    explicit TDWORDBloomFilter(int32_t capacity);

    // Stores the value unless it is there already; raises EIOBlockLinkedLists "块空间不足" when the
    // set is full. 0xFFFFFFFF is ignored.
    void Add(uint32_t value);
    // Whether the value is stored; adds it when missing and asked to.
    bool Contains(uint32_t value, bool addWhenMissing = false);
    int32_t Count();
    int32_t Capacity() const { return capacity_; }

private:
    void addLocked(uint32_t value);

    std::unique_ptr<TIOHashTable> table_;
    int32_t capacity_ = 0;
    std::mutex lock_;
};

}  // namespace sorrel
