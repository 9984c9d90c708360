// The SHA-1 block function: with the CPU's SHA extensions where it has them, else portable code that
// gives the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorrel {

// Runs the compression over whole 64-byte blocks.
void SHA1CompressBlocks(uint32_t state[5], const uint8_t* data, size_t blocks);

// Whether the CPU's SHA extensions are in use (the CPU has them and the portable path is not forced).
bool SHA1UsesCpuExtensions();

// Forces the portable code even on a CPU with the extensions (tests and benchmarks compare both).
void SHA1ForcePortable(bool force);

}  // namespace sorrel
