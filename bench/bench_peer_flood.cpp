// Resident memory of one running task manager under a scripted flood of peer messages: look-up answers
// of 43 fresh peers each, queries, block requests and bitmap questions from 256 addresses, and raw block
// datagrams for the running task, 60 000 inputs. Reports the memory before, after, and per input.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/PeerPathWorld.h"
#include "platform/Tick.h"

namespace {

using sorrel::fuzz::TPeerPathWorld;

struct TEncoder {
    std::vector<uint8_t> Bytes;
    explicit TEncoder(size_t length, uint16_t code) : Bytes(length, 0) { put(0, code, 2); }
    void put(size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            Bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
    }
};

// The i-th input of the flood; kind as TPeerPathWorld::Feed reads it.
std::vector<uint8_t> floodInput(uint32_t i, uint8_t& kind) {
    switch (i % 5) {
        case 0: {  // a look-up answer of 43 peers never seen before
            TEncoder m(25 + 43 * 29, 21);
            for (uint32_t e = 0; e < 43; ++e) {
                const size_t at = 25 + e * 29;
                m.put(at, 100000 + i * 43 + e, 4);
                m.put(at + 4, 0x0000017Fu | (e + 1) << 24, 4);
                m.put(at + 8, 5000 + e, 2);
                m.put(at + 26, 1160, 2);
                m.put(at + 28, e % 4, 1);
            }
            kind = 2 | 8;
            return m.Bytes;
        }
        case 1: {  // a query for the shared file
            TEncoder m(296, 17);
            m.put(24, TPeerPathWorld::kShareSize, 8);
            m.put(32, 7000 + i, 4);
            kind = 8 | 4;
            return m.Bytes;
        }
        case 2: {  // sixteen blocks of the shared file
            TEncoder m(293 + 16 * 4, 19);
            m.put(24, 7000 + i, 4);
            m.put(36, 16, 1);
            for (uint32_t b = 0; b < 16; ++b)
                m.put(293 + b * 4, (i + b) % 200, 4);
            kind = 8 | 4;
            return m.Bytes;
        }
        case 3: {  // a block for the running task
            TEncoder m(31 + 1024, 0);
            m.put(20, 100000 + i, 4);
            m.put(25, i % 3072, 4);
            m.put(29, 1024, 2);
            kind = 1 | 8;
            return m.Bytes;
        }
        default: {  // a bitmap question
            TEncoder m(28, 31);
            m.put(4, 7000 + i, 4);
            kind = 8;
            return m.Bytes;
        }
    }
}

void BM_PeerFloodResidentMemory(benchmark::State& state) {
    const uint32_t inputs = uint32_t(state.range(0));
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("sorrel-flood-" + std::to_string(::getpid()))).string();
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        double before = 0, after = 0;
        {
            TPeerPathWorld world(folder);
            // Warm: one round of every kind, so the world's own buffers are in place.
            for (uint32_t i = 0; i < 50; ++i) {
                uint8_t kind = 0;
                std::vector<uint8_t> m = floodInput(i, kind);
                world.Feed(kind, uint8_t(i), m.data(), int32_t(m.size()));
            }
            before = TPeerPathWorld::ResidentMiB();
            for (uint32_t i = 50; i < inputs + 50; ++i) {
                uint8_t kind = 0;
                std::vector<uint8_t> m = floodInput(i, kind);
                world.Feed(kind, uint8_t(i), m.data(), int32_t(m.size()));
                // The scheduler drains the block queue every step; the flood comes faster than one peer.
                if (i % 256 == 0) sorrel::Sleep(1);
            }
            after = TPeerPathWorld::ResidentMiB();
            state.counters["candidates"] = double(world.Task ? world.Task->Candidates().size() : 0);
            state.counters["uploads"] = double(world.Manager.UploadCount());
        }
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_after_MiB"] = after;
        state.counters["growth_B_per_input"] = (after - before) * 1024.0 * 1024.0 / double(inputs);
        std::filesystem::remove_all(folder);
    }
}
BENCHMARK(BM_PeerFloodResidentMemory)->Arg(60000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
