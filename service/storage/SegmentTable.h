// The segment records and the block bitmap of one task's storage, made page by page as the download
// touches them: a file that declares terabytes but holds nothing costs a few kilobytes, not a record
// and a bitmap byte for every segment and block it declares. What was never made reads as nothing
// received (a free segment with no block and no hash).
//
// Thread rules: TSegmentTable makes a page under its own lock and publishes it atomically, so a record
// may be looked up from any thread; the records themselves are guarded as before (the task's lock).
// TPagedBits has no lock: its owner guards it (the storage's bits lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/FTPTypes.h"
#include "common/TaskIndexFile.h"

namespace sorrel {

class TSegmentTable {
public:
    static constexpr int32_t kPageSegments = 256;

    TSegmentTable() = default;
    TSegmentTable(const TSegmentTable&) = delete;
    TSegmentTable& operator=(const TSegmentTable&) = delete;

    // Every record forgotten; the table now counts the layout's segments, none made.
    void Reset(const TFileLayout& layout);
    int32_t Count() const { return count_; }
    // The record, made (free, nothing in it) with its page when it was not yet.
    TSegment& At(int32_t index);
    // The record when its page was made, else nullptr.
    const TSegment* Find(int32_t index) const;
    TSegment* Find(int32_t index);
    // Each made record, in order.
    template <class F>
    void ForEachMade(F&& visit) const {
        for (int32_t p = 0; p < pageCount(); ++p)
            if (TSegment* page = pages_[size_t(p)].load(std::memory_order_acquire))
                for (int32_t i = 0; i < kPageSegments && p * kPageSegments + i < count_; ++i)
                    visit(page[i]);
    }
    // Bytes the made pages hold (records and their block states).
    int64_t MadeBytes() const;

private:
    int32_t pageCount() const { return (count_ + kPageSegments - 1) / kPageSegments; }

    TFileLayout layout_;
    int32_t count_ = 0;
    std::unique_ptr<std::atomic<TSegment*>[]> pages_;
    std::vector<std::unique_ptr<TSegment[]>> owned_;  // under makeLock_
    mutable std::mutex makeLock_;
};

// Bits that are all clear until set, kept in pages made on the first set bit.
class TPagedBits {
public:
    static constexpr int64_t kPageBytes = 8192;

    // All clear, bytes long.
    void Reset(int64_t bytes);
    int64_t Bytes() const { return bytes_; }
    bool Test(int64_t bit) const;
    void Put(int64_t bit, bool value);
    // Clears bits [first, end).
    void ClearRange(int64_t first, int64_t end);
    // Copies count bytes in at offset; pages are made only for bytes that are not zero.
    void Load(int64_t offset, const uint8_t* bytes, int64_t count);
    // True when every bit of [first, end) is set.
    bool AllSet(int64_t first, int64_t end) const;
    // True when some bit of [first, end) is set.
    bool AnySet(int64_t first, int64_t end) const;
    // The whole bitmap as bytes.
    std::vector<uint8_t> ToBytes() const;
    // Each made page as (byte offset, its bytes); the rest is zeros.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> MadePages() const;
    int64_t MadeBytes() const;

private:
    uint8_t* page(int64_t byte, bool make);
    const uint8_t* page(int64_t byte) const;

    int64_t bytes_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> pages_;
};

}  // namespace sorrel
