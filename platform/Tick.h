// Millisecond tick and sleep, the way the rest of the code measures time-outs.
#pragma once

#include <cstdint>

namespace sorrel {

// Milliseconds of a monotonic clock as an unsigned 32-bit value; wraps after about 49.7 days, so
// callers compare ticks by subtraction.
uint32_t GetTickCount();

void Sleep(uint32_t milliseconds);

}  // namespace sorrel
