// Datagram checksum and scrambling against zlib's crc32 over the same 1300-byte datagrams.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/Encrypt.h"

namespace {

// 1024 datagrams of 1300 bytes make one buffer of 1 331 200 bytes, shared by all three benchmarks.
constexpr int kDatagram = 1300;
constexpr int kCount = 1024;

std::vector<uint8_t> datagrams() {
    std::vector<uint8_t> v(static_cast<size_t>(kDatagram) * kCount);
    // The fixed seed gives every run and every benchmark the same bytes.
    std::mt19937 rng(7);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void BM_ZlibCrc32(benchmark::State& state) {
    auto data = datagrams();
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i)
            benchmark::DoNotOptimize(crc32(0, data.data() + static_cast<size_t>(i) * kDatagram, kDatagram));
    }
    // Bytes per iteration are 1300 x 1024, so the reported throughput covers every datagram.
    state.SetBytesProcessed(state.iterations() * kDatagram * kCount);
}

void BM_CalcCRC32(benchmark::State& state) {
    auto data = datagrams();
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i)
            benchmark::DoNotOptimize(
                sorrel::CalcCRC32(data.data() + static_cast<size_t>(i) * kDatagram, kDatagram));
    }
    state.SetBytesProcessed(state.iterations() * kDatagram * kCount);
}

void BM_EncryptPacket(benchmark::State& state) {
    auto data = datagrams();
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i)
            benchmark::DoNotOptimize(
                sorrel::EncryptPacket(data.data() + static_cast<size_t>(i) * kDatagram, kDatagram));
        // ClobberMemory makes the compiler treat all memory as read and written here, so any
        // stores the calls make into the buffer cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kDatagram * kCount);
}

BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_CalcCRC32);
BENCHMARK(BM_EncryptPacket);

}  // namespace

BENCHMARK_MAIN();
