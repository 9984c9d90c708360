// Encoding and decoding a typical add-task body; counts heap allocations per round.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/CmdStreamClass.h"

#include "bench/CountAllocations.h"

namespace {

// Shaped like an add-task command: code, zero, sizes, a hash and a few ASCII strings.
int encode(uint8_t* buffer, int capacity) {
    static constexpr uint8_t hash[20] = {1, 2, 3};
    sorrel::TCmdStream s;
    s.SetWriteBuffer(buffer, capacity);
    s.WriteWord(201);
    s.WriteWord(0);
    s.WriteInt64(734003200);
    s.WriteBuffer(hash, sizeof hash);
    s.WriteBuffer(hash, sizeof hash);
    s.WriteDWord(3);
    s.WriteByte(1);
    s.WriteAnsiString("movie-2026.mkv");
    s.WriteAnsiString("/home/user/Downloads");
    s.WriteAnsiString("http://127.0.0.1:8080/files/movie-2026.mkv");
    s.WriteAnsiString("http://127.0.0.1:8080/");
    return s.Size();
}

void BM_EncodeAddTask(benchmark::State& state) {
    uint8_t buffer[1400];
    const uint64_t before = bench::AllocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(encode(buffer, sizeof buffer));
    state.counters["allocs/op"] =
        static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations());
}

void BM_DecodeAddTask(benchmark::State& state) {
    uint8_t buffer[1400];
    const int n = encode(buffer, sizeof buffer);
    uint8_t hash[20];
    const uint64_t before = bench::AllocationCount();
    for (auto _ : state) {
        sorrel::TCmdStream s;
        s.SetReadBuffer(buffer, n);
        benchmark::DoNotOptimize(s.ReadWord());
        benchmark::DoNotOptimize(s.ReadWord());
        benchmark::DoNotOptimize(s.ReadInt64());
        s.ReadBuffer(hash, 20);
        s.ReadBuffer(hash, 20);
        benchmark::DoNotOptimize(s.ReadDWord());
        benchmark::DoNotOptimize(s.ReadByte());
        // The four strings are the only allocations: converted texts longer than the small-string buffer.
        for (int i = 0; i < 4; ++i)
            benchmark::DoNotOptimize(s.ReadString());
    }
    state.counters["allocs/op"] =
        static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_EncodeAddTask);
BENCHMARK(BM_DecodeAddTask);

}  // namespace

BENCHMARK_MAIN();
