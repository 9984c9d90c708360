// Little-endian fields of the stored and sent layouts, read and written byte by byte so no layout ever
// depends on the host's byte order or alignment.
#pragma once

#include <bit>
#include <cstdint>

namespace sorrel {

inline void PutLE(uint8_t* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t GetLE(const uint8_t* in, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// An IEEE double (a stored date-time) as its eight little-endian bytes.
inline void PutDoubleLE(uint8_t* out, double value) {
    PutLE(out, std::bit_cast<uint64_t>(value), 8);
}
inline double GetDoubleLE(const uint8_t* in) {
    return std::bit_cast<double>(GetLE(in, 8));
}

}  // namespace sorrel
