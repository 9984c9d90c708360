/*
 * Implements the in-memory stream over a std::string, with one cursor that Write, Read and Seek
 * share.
 */
#include "common/Streams.h"

#include <algorithm>
#include <cstring>

namespace sorrel {

int64_t TMemoryStream::Write(const void* data, int64_t count) {
    if (count <= 0) return 0;
    // Writing past the end grows the string, and a gap left by seeking beyond the end is filled
    // with zero bytes first.
    const auto end = static_cast<size_t>(position_ + count);
    if (end > bytes_.size()) bytes_.resize(end);
    std::memcpy(bytes_.data() + position_, data, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int64_t TMemoryStream::Read(void* data, int64_t count) {
    // Reads only what lies between the position and the end, never more than count; a negative
    // count or a position past the end reads 0 bytes.
    const int64_t n = std::clamp<int64_t>(Size() - position_, 0, std::max<int64_t>(count, 0));
    if (n > 0) std::memcpy(data, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0
                         : origin == TSeekOrigin::Current ? position_
                                                          : Size();
    // The position is clamped at 0 but not at Size(), so seeking past the end is allowed and a
    // later Write fills the gap.
    position_ = std::max<int64_t>(0, base + offset);
    return position_;
}

void TMemoryStream::Clear() {
    bytes_.clear();
    position_ = 0;
}

}  // namespace sorrel
