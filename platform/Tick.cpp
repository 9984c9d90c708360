/*
 * Millisecond tick from the monotonic clock, plus a plain sleep.
 */
#include "platform/Tick.h"

#include <ctime>
#include <thread>

namespace sorrel {

uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Worked out in 64 bits and then truncated, so the tick is the count modulo 2^32: 4294967296
    // ms reads as 0.
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace sorrel
