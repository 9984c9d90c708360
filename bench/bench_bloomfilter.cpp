// The peer filter's work: membership tests and adds on a full 100000-address set, beside a standard
// hash set as the yardstick. Counts heap allocations per operation (the set must make none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include "common/DWORDBloomFilter.h"

#include "bench/CountAllocations.h"

namespace {

constexpr uint32_t kCapacity = 100000;

// Addresses spread like peers from a few networks, in network byte order as the socket sees them.
uint32_t address(uint32_t i) {
    const uint32_t host = 0x0A000000u + (i % 4) * 0x01000000u + i * 2654435761u % 0x00FFFFFFu;
    return __builtin_bswap32(host);
}

void BM_FilterContains(benchmark::State& state) {
    sorrel::TDWORDBloomFilter filter(kCapacity);
    for (uint32_t i = 0; i < kCapacity; ++i)
        filter.Add(address(i));
    uint32_t i = 0;
    const uint64_t before = bench::AllocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.Contains(address(i % (2 * kCapacity))));  // half hits, half misses
        ++i;
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - before) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FilterContains);

void BM_StdSetContains(benchmark::State& state) {
    std::unordered_set<uint32_t> set;
    for (uint32_t i = 0; i < kCapacity; ++i)
        set.insert(address(i));
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.count(address(i % (2 * kCapacity))));
        ++i;
    }
}
BENCHMARK(BM_StdSetContains);

void BM_FilterFill(benchmark::State& state) {
    for (auto _ : state) {
        sorrel::TDWORDBloomFilter filter(kCapacity);
        const uint64_t before = bench::AllocationCount();
        for (uint32_t i = 0; i < kCapacity; ++i)
            filter.Add(address(i));
        state.counters["allocs/add"] =
            benchmark::Counter(static_cast<double>(bench::AllocationCount() - before) / kCapacity);
    }
    state.SetItemsProcessed(state.iterations() * kCapacity);
}
BENCHMARK(BM_FilterFill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
