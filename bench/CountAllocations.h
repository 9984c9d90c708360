// Counts every heap allocation of a benchmark program, so a measured path can be shown to make none.
// Include it in exactly one file of a benchmark executable and read AllocationCount() around the code.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<uint64_t> gAllocations{0};
inline uint64_t AllocationCount() {
    return gAllocations.load(std::memory_order_relaxed);
}
}  // namespace bench

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

__attribute__((noinline)) void* operator new(std::size_t n) {
    bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
