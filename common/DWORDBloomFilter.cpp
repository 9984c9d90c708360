/*
 * Keeps an exact set of 32-bit values in an in-memory TIOHashTable whose bucket count and capacity
 * both equal the given capacity. Each value is stored as its four little-endian bytes, and the
 * whole record is the key. kNoBlock is never stored. A capacity of zero or less creates no table,
 * so Add throws EIOBlockLinkedLists and Contains reports false.
 */
#include "common/DWORDBloomFilter.h"

namespace sorrel {

TDWORDBloomFilter::TDWORDBloomFilter(int32_t capacity) : capacity_(capacity > 0 ? capacity : 0) {
    if (capacity_ == 0) return;
    TIOHashTableParams params;
    params.Kind = ioOwnMemory;
    params.BucketCount = static_cast<uint32_t>(capacity_);
    params.ItemSize = 4;
    params.Capacity = static_cast<uint32_t>(capacity_);
    params.ItemsPerBlock = 1;
    params.KeyLength = 4;
    params.KeyOffset = 0;
    table_ = std::make_unique<TIOHashTable>(params);
}

// The caller holds lock_. A value already present is not inserted twice.
void TDWORDBloomFilter::addLocked(uint32_t value) {
    if (value == kNoBlock) return;
    if (!table_) throw EIOBlockLinkedLists("块空间不足");
    const uint8_t record[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (table_->Find(record) != -1) return;
    table_->WriteRecord(table_->Insert(record, false), record);
}

void TDWORDBloomFilter::Add(uint32_t value) {
    std::lock_guard lock(lock_);
    addLocked(value);
}

bool TDWORDBloomFilter::Contains(uint32_t value, bool addWhenMissing) {
    std::lock_guard lock(lock_);
    const uint8_t record[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    // Contains holds lock_ across both the look-up and the add, so no other thread can add the
    // same value between them.
    if (table_ && value != kNoBlock && table_->Find(record) != -1) return true;
    if (addWhenMissing) addLocked(value);
    return false;
}

int32_t TDWORDBloomFilter::Count() {
    std::lock_guard lock(lock_);
    return table_ ? table_->Lists().ItemCount() : 0;
}

}  // namespace sorrel
