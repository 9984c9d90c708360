/*
 * Two lazily paged structures. `TSegmentTable` makes segment records a page at a time on first
 * touch and publishes each page pointer atomically, so `Find` reads without a lock while `At`
 * makes pages under `makeLock_`. `TPagedBits` is a bitmap whose pages are allocated only when a
 * set bit or nonzero bytes need one, so a page never made reads as all zero. `Reset` must come
 * before any other call, and it drops every page made so far.
 */
#include "service/storage/SegmentTable.h"

#include <algorithm>
#include <cstring>

namespace sorrel {

void TSegmentTable::Reset(const TFileLayout& layout) {
    std::lock_guard guard(makeLock_);
    layout_ = layout;
    count_ = std::max(layout.Segments, 0);
    // The trailing `()` value-initializes every slot to null, so each page counts as not made
    // until `At` stores it.
    pages_.reset(new std::atomic<TSegment*>[size_t(pageCount())]());
    owned_.clear();
}

TSegment* TSegmentTable::Find(int32_t index) {
    if (index < 0 || index >= count_) return nullptr;
    // The acquire pairs with the release store in `At`, so a page seen here already has its
    // `Index` and `BlockCount` filled in.
    TSegment* page = pages_[size_t(index / kPageSegments)].load(std::memory_order_acquire);
    return page ? &page[index % kPageSegments] : nullptr;
}

const TSegment* TSegmentTable::Find(int32_t index) const {
    return const_cast<TSegmentTable*>(this)->Find(index);
}

// The index must lie within the table: `Find` returns null for one outside it, and the slot below
// is then indexed with it unchecked.
TSegment& TSegmentTable::At(int32_t index) {
    if (TSegment* made = Find(index)) return *made;
    std::lock_guard guard(makeLock_);
    std::atomic<TSegment*>& slot = pages_[size_t(index / kPageSegments)];
    // This is checked again under the lock because another thread may have made the page between
    // `Find` and taking the lock.
    TSegment* page = slot.load(std::memory_order_acquire);
    if (!page) {
        auto records = std::make_unique<TSegment[]>(size_t(kPageSegments));
        const int32_t first = index / kPageSegments * kPageSegments;
        // The last page may be partial; its records past `count_` keep their default fields.
        for (int32_t i = 0; i < kPageSegments && first + i < count_; ++i) {
            records[size_t(i)].Index = first + i;
            records[size_t(i)].BlockCount = layout_.SegmentBlockCount(first + i);
        }
        page = records.get();
        owned_.push_back(std::move(records));
        slot.store(page, std::memory_order_release);
    }
    return page[index % kPageSegments];
}

int64_t TSegmentTable::MadeBytes() const {
    std::lock_guard guard(makeLock_);
    // This counts the page-pointer array, the records of each made page, and the capacity of their
    // block states.
    int64_t total = int64_t(pageCount()) * int64_t(sizeof(std::atomic<TSegment*>));
    for (const auto& page : owned_) {
        total += int64_t(kPageSegments) * int64_t(sizeof(TSegment));
        for (int32_t i = 0; i < kPageSegments; ++i)
            total += int64_t(page[size_t(i)].BlockStates.capacity());
    }
    return total;
}

void TPagedBits::Reset(int64_t bytes) {
    bytes_ = std::max<int64_t>(bytes, 0);
    pages_.clear();
    pages_.resize(size_t((bytes_ + kPageBytes - 1) / kPageBytes));
}

// A missing page is made only when `make` is set; otherwise null is returned, which stands for all
// zeros.
uint8_t* TPagedBits::page(int64_t byte, bool make) {
    std::unique_ptr<uint8_t[]>& p = pages_[size_t(byte / kPageBytes)];
    if (!p && make) p = std::make_unique<uint8_t[]>(size_t(kPageBytes));  // zeroed
    return p.get();
}

const uint8_t* TPagedBits::page(int64_t byte) const {
    return pages_[size_t(byte / kPageBytes)].get();
}

bool TPagedBits::Test(int64_t bit) const {
    const int64_t byte = bit / 8;
    if (bit < 0 || byte >= bytes_) return false;
    const uint8_t* p = page(byte);
    return p && ((p[byte % kPageBytes] >> (bit % 8)) & 1);
}

void TPagedBits::Put(int64_t bit, bool value) {
    const int64_t byte = bit / 8;
    if (bit < 0 || byte >= bytes_) return;
    // Clearing a bit of an unmade page makes nothing, because the bit already reads as zero.
    uint8_t* p = page(byte, value);
    if (!p) return;
    const uint8_t mask = uint8_t(1u << (bit % 8));
    if (value)
        p[byte % kPageBytes] |= mask;
    else
        p[byte % kPageBytes] &= uint8_t(~mask);
}

void TPagedBits::ClearRange(int64_t first, int64_t end) {
    first = std::max<int64_t>(first, 0);
    end = std::min(end, bytes_ * 8);
    const int64_t pageBits = kPageBytes * 8;
    for (int64_t b = first; b < end;) {
        // This is the end of the page that holds bit `b`; an unmade page is skipped whole, since
        // its bits are already clear.
        const int64_t pageEnd = std::min(end, (b / pageBits + 1) * pageBits);
        if (page(b / 8)) {
            for (; b < pageEnd; ++b)
                Put(b, false);
        }
        b = pageEnd;
    }
}

void TPagedBits::Load(int64_t offset, const uint8_t* bytes, int64_t count) {
    // Bytes past the bitmap's length are dropped.
    count = std::min(count, bytes_ - offset);
    for (int64_t done = 0; done < count;) {
        const int64_t at = offset + done;
        const int64_t n = std::min(count - done, kPageBytes - at % kPageBytes);
        const uint8_t* from = bytes + done;
        // A zero slice makes no page, but it is still copied over a page that already exists.
        const bool zero = std::all_of(from, from + n, [](uint8_t b) { return b == 0; });
        if (uint8_t* p = page(at, !zero)) std::memcpy(p + at % kPageBytes, from, size_t(n));
        done += n;
    }
}

bool TPagedBits::AllSet(int64_t first, int64_t end) const {
    for (int64_t b = first; b < end; ++b) {
        // An unmade page means a clear bit. An empty range gives true.
        if (!page(b / 8)) return false;
        // When `b` is byte-aligned and at least 8 bits remain, a whole byte is compared with
        // `0xFF`.
        if (b % 8 == 0 && end - b >= 8) {
            if (page(b / 8)[(b / 8) % kPageBytes] != 0xFF) return false;
            b += 7;
            continue;
        }
        if (!Test(b)) return false;
    }
    return true;
}

bool TPagedBits::AnySet(int64_t first, int64_t end) const {
    const int64_t pageBits = kPageBytes * 8;
    for (int64_t b = std::max<int64_t>(first, 0); b < end;) {
        const int64_t pageEnd = std::min(end, (b / pageBits + 1) * pageBits);
        if (!page(b / 8)) {
            b = pageEnd;
            continue;
        }
        const uint8_t* p = page(b / 8);
        for (; b < pageEnd; ++b) {
            // Whole bytes at once where the range covers them.
            if (b % 8 == 0 && pageEnd - b >= 8) {
                if (p[(b / 8) % kPageBytes] != 0) return true;
                b += 7;
            } else if ((p[(b / 8) % kPageBytes] >> (b % 8)) & 1) {
                return true;
            }
        }
    }
    return false;
}

std::vector<uint8_t> TPagedBits::ToBytes() const {
    // Unmade pages come out as zeros, and the last page is cut to the bitmap's length.
    std::vector<uint8_t> out(size_t(bytes_), 0);
    for (size_t p = 0; p < pages_.size(); ++p)
        if (pages_[p]) {
            const int64_t at = int64_t(p) * kPageBytes;
            std::memcpy(out.data() + at, pages_[p].get(), size_t(std::min(kPageBytes, bytes_ - at)));
        }
    return out;
}

// Only the made pages are returned, each with its byte offset into the bitmap and cut to that
// length; unmade ones are left out entirely.
std::vector<std::pair<int64_t, std::vector<uint8_t>>> TPagedBits::MadePages() const {
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
    for (size_t p = 0; p < pages_.size(); ++p)
        if (pages_[p]) {
            const int64_t at = int64_t(p) * kPageBytes;
            const uint8_t* bytes = pages_[p].get();
            out.emplace_back(at, std::vector<uint8_t>(bytes, bytes + std::min(kPageBytes, bytes_ - at)));
        }
    return out;
}

int64_t TPagedBits::MadeBytes() const {
    // This counts the vector of page pointers plus one full page for each page made.
    int64_t total = int64_t(pages_.size() * sizeof(pages_[0]));
    for (const auto& p : pages_)
        if (p) total += kPageBytes;
    return total;
}

}  // namespace sorrel
