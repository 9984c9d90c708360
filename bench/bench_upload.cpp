// Serving a shared file's blocks: file reads and time per 128 blocks served, with the 128 KB read-ahead
// against a buffer of one block (a read per block), side by side in one run. Requests come as a
// downloader sends them: batches of 16 ascending blocks. Datagrams are built whole (checksum included)
// and discarded instead of sent, so only the reading and building are measured.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and read the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/peers/UpTaskClass.h"

namespace {

using namespace sorrel;

constexpr int64_t kFileSize = 64LL * 1024 * 1024;

const std::string& sharedFile() {
    static const std::string path = [] {
        std::string pattern = "/tmp/bench-upload-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) ::close(fd);
        std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = char(i * 131 + 7);
        for (int64_t at = 0; at < kFileSize; at += int64_t(chunk.size()))
            out.write(chunk.data(), std::streamsize(chunk.size()));
        std::atexit([] { ::unlink(sharedFile().c_str()); });
        return pattern;
    }();
    return path;
}

void BM_ServeSharedBlocks(benchmark::State& state) {
    const auto readAheadKb = int32_t(state.range(0));
    TSHA1Digest hash{};
    hash.fill(0x11);
    TUpTask upload(false, 0, 7, hash, kFileSize, sharedFile(), readAheadKb);
    if (!upload.FileOpen()) {
        state.SkipWithError("cannot open the shared file");
        return;
    }
    int64_t sentBytes = 0;
    const TSendRawDatagram discard = [&](uint32_t, uint16_t, const uint8_t*, int32_t length) {
        sentBytes += length;
        return true;
    };
    const int64_t blocks = upload.BlockCount();
    int64_t next = 0;
    std::vector<int32_t> batch(16);
    const int64_t readsBefore = upload.FileReads();
    for (auto _ : state) {
        // 128 blocks a round, in eight requests of 16.
        for (int request = 0; request < 8; ++request) {
            for (int i = 0; i < 16; ++i)
                batch[size_t(i)] = int32_t((next + i) % blocks);
            next = (next + 16) % blocks;
            benchmark::DoNotOptimize(upload.ServeBlocks(batch, 1, 0x0100007F, 4000, discard));
        }
    }
    const double rounds = double(state.iterations());
    state.counters["reads_per_128_blocks"] = double(upload.FileReads() - readsBefore) / rounds;
    state.counters["blocks_per_s"] = benchmark::Counter(rounds * 128, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(sentBytes);
}
BENCHMARK(BM_ServeSharedBlocks)->ArgName("read_ahead_kb")->Arg(128)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
