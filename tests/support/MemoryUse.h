// The bytes the process has allocated on its heap now: from the sanitizer's allocator in a sanitizer
// build (which bypasses the C library's), else from the C library's counters. For bounding what an
// operation allocates by the difference of two readings, never by time.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define SORREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORREL_TEST_ASAN 1
#endif
#endif

#ifdef SORREL_TEST_ASAN
// The sanitizer runtime's own count (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace sorrel::test {

inline int64_t AllocatedBytes() {
#ifdef SORREL_TEST_ASAN
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return int64_t(info.uordblks) + int64_t(info.hblkhd);
#endif
}

// The process's resident set now, and its peak since the last ResetPeakResident (the kernel's high-water
// mark, reset through clear_refs); -1 when not known. A peak catches what was allocated and freed again.
inline int64_t StatusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size())) * 1024;
    return -1;
}

inline int64_t ResidentBytes() {
    return StatusBytes("VmRSS");
}

inline bool ResetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

inline int64_t PeakResidentBytes() {
    return StatusBytes("VmHWM");
}

}  // namespace sorrel::test
