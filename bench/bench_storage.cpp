// Task storage figures: write-cache throughput against plain sequential 256 KiB pwrites of the same
// bytes (and pwrite calls per MiB), the index save of a 4 GiB task, and segment hashing while
// writers run. Files go to a temporary folder ($TMPDIR) and are removed afterwards. CPU figures are
// the whole process's (every thread: writers, flushers, hashers), not the benchmark thread's alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/storage/DiskCacheClass.h"
#include "service/storage/FileManager.h"

namespace sorrel {
namespace {

constexpr int64_t kFileBytes = 256 << 20;

std::string tempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// User and system CPU time of all the process's threads so far, in milliseconds.
double processCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Counts the write calls that reach the file.
class TCountingStream : public TDataStream {
public:
    explicit TCountingStream(TDataStream& inner) : inner_(inner) {}
    int64_t PRead(void* b, size_t n, int64_t p) override { return inner_.PRead(b, n, p); }
    int64_t PWrite(const void* b, size_t n, int64_t p) override {
        ++calls;
        return inner_.PWrite(b, n, p);
    }
    int64_t Size() override { return inner_.Size(); }
    int Sync() override { return inner_.Sync(); }
    std::atomic<int64_t> calls{0};

private:
    TDataStream& inner_;
};

std::vector<uint8_t> content() {
    std::vector<uint8_t> bytes(kFileBytes);
    std::mt19937 rng(7);
    for (auto& b : bytes)
        b = uint8_t(rng());
    return bytes;
}

// The limit: the same bytes in sequential 256 KiB pwrites.
void BM_SequentialPwrite(benchmark::State& state) {
    const std::string dir = tempFolder();
    const std::vector<uint8_t> bytes = content();
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        int err = 0;
        auto file = TDataFileStream::Create(dir + "/data", kFileBytes, err);
        for (int64_t p = 0; p < kFileBytes; p += kWriteRunBytes)
            WriteFully(*file, bytes.data() + p, size_t(kWriteRunBytes), p);
        file->Sync();
    }
    state.counters["cpu_ms"] = (processCpuMs() - cpuBefore) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    std::filesystem::remove_all(dir);
}

// 1 KiB pieces from 4 threads, each working through its own segments in random order, through the
// registry with its limit; ends when everything is on disk. With a run pause the wall time is mostly
// the pauses between runs (by design, to leave the disk to others), so the figures that tell the cost
// are intake_ms (how long the writers were held: until their last piece was taken) and cpu_ms.
void BM_WriteCache(benchmark::State& state) {
    const std::string dir = tempFolder();
    const std::vector<uint8_t> bytes = content();
    const auto pause = std::chrono::microseconds(state.range(0));
    constexpr int64_t kSegment = 256 * 1024;
    int64_t calls = 0;
    double intakeMs = 0;
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        int err = 0;
        auto file = TDataFileStream::Create(dir + "/data", kFileBytes, err);
        TCountingStream counting(*file);
        const auto start = std::chrono::steady_clock::now();
        std::mutex dataLock;
        TWriteCacheMsg registry;
        registry.SetRunPause(pause);
        TWriteCache* cache = registry.GetCache(&counting, &dataLock, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::vector<int64_t> segments;
                for (int64_t s = t; s < kFileBytes / kSegment; s += 4)
                    segments.push_back(s);
                std::shuffle(segments.begin(), segments.end(), std::mt19937(unsigned(t)));
                for (int64_t s : segments)
                    for (int64_t p = s * kSegment; p < (s + 1) * kSegment; p += 1024)
                        cache->Add(bytes.data() + p, 1024, int32_t(s), p);
            });
        }
        for (std::thread& t : threads)
            t.join();
        intakeMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        registry.RemoveCache(&counting);
        file->Sync();
        calls += counting.calls.load();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    state.counters["pwrites_per_MiB"] = double(calls) / double(state.iterations()) / double(kFileBytes >> 20);
    state.counters["cpu_ms"] = (processCpuMs() - cpuBefore) / double(state.iterations());
    state.counters["intake_ms"] = intakeMs / double(state.iterations());
    std::filesystem::remove_all(dir);
}

// Saving the index of a 4 GiB task with half its blocks on disk: time and bytes written.
void BM_IndexSave4GiB(benchmark::State& state) {
    const std::string dir = tempFolder();
    constexpr int64_t kSize = int64_t(4) << 30;
    TFileLayout layout;
    TFileLayout::ForSize(kSize, layout);
    TTaskIndex index;
    index.Header.FileSize = kSize;
    index.Header.TempFileName = dir + "/big.sd";
    index.BlockBitmap.assign(size_t(layout.BitmapBytes()), 0);
    std::fill(index.BlockBitmap.begin(), index.BlockBitmap.begin() + index.BlockBitmap.size() / 2, 0xFF);
    const std::vector<uint8_t> encoded = EncodeTaskIndex(index, layout);
    std::ofstream(dir + "/big.sdd", std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), std::streamsize(encoded.size()));
    std::ofstream(index.Header.TempFileName).close();
    if (::truncate(index.Header.TempFileName.c_str(), kSize) != 0) std::abort();

    TFileManager fm(nullptr);
    fm.IndexFileName = dir + "/big.sdd";
    int64_t received = 0;
    int64_t dataSize = 0;
    if (!fm.LoadIndex(received, dataSize)) std::abort();
    for (auto _ : state)
        if (!fm.SaveIndex()) state.SkipWithError("save failed");
    state.counters["bytes_written"] = double(layout.IndexLength());
    state.SetBytesProcessed(state.iterations() * layout.IndexLength());
    std::filesystem::remove_all(dir);
}

// The task side of the checks: a recursive lock and a write cache on the data file.
class TBenchTask : public TStorageOwner {
public:
    explicit TBenchTask(TWriteCacheMsg& registry) : registry_(registry) {}
    void Attach(TFileManager& fm) {
        fm_ = &fm;
        cache =
            registry_.GetCache(fm.DataStream(), &fm.DataLock(),
                               [this](TDataStream*, int64_t n, int64_t p) { fm_->SetBlocksOnDisk(p, n); });
        cache->SetRunPause(std::chrono::microseconds(0));
    }
    void LockTask() override { lock_.lock(); }
    bool TryLockTask() override { return lock_.try_lock(); }
    void UnlockTask() override { lock_.unlock(); }
    bool UsesWriteCache() override { return true; }
    bool FlushSegment(int32_t segment) override { return cache->Flush(segment); }
    bool FlushWriteCache() override { return registry_.RemoveCache(fm_->DataStream()); }
    void StorageFailed(const std::string&) override { std::abort(); }
    void SegmentReset(int64_t) override {}
    TWriteCache* cache = nullptr;

private:
    TWriteCacheMsg& registry_;
    TFileManager* fm_ = nullptr;
    std::recursive_mutex lock_;
};

// Segment checks on a pool of 2 while four writers add 1 KiB pieces to the other half of the file;
// the time is from the first completed segment to the last check's end.
void BM_SegmentHashWhileWriting(benchmark::State& state) {
    const std::string dir = tempFolder();
    const std::vector<uint8_t> bytes = content();
    for (auto _ : state) {
        TJobPool pool(2);
        TWriteCacheMsg registry;
        registry.SetRunPause(std::chrono::microseconds(0));
        TBenchTask task(registry);
        TFileManager fm(&task, &pool);
        fm.Param.FileSize = kFileBytes;
        fm.Param.TempFileName = dir + "/data";
        fm.InitLayout();
        fm.CreateDataFile();
        task.Attach(fm);
        for (int64_t p = 0; p < kFileBytes / 2; p += kWriteRunBytes)
            fm.WriteData(bytes.data() + p, kWriteRunBytes, p);
        const int32_t half = fm.Layout().Segments / 2;

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                for (int64_t p = kFileBytes / 2 + t * 1024; p < kFileBytes; p += 4 * 1024)
                    task.cache->Add(bytes.data() + p, 1024, int32_t(p / (256 * 1024)), p);
            });
        }
        for (int32_t s = 0; s < half; ++s) {
            task.LockTask();
            const int32_t first = fm.Layout().SegmentFirstBlock(s);
            for (int32_t b = 0; b < fm.Segment(s).BlockCount; ++b)
                fm.SetBlockState(first + b, TFileManager::kBlockReceived);
            task.UnlockTask();
        }
        for (int32_t s = 0; s < half; ++s)
            if (!fm.WaitSegmentHash(s)) state.SkipWithError("segment not hashed");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (std::thread& w : writers)
            w.join();
        fm.CloseDataFile();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes / 2);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SequentialPwrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteCache)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IndexSave4GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SegmentHashWhileWriting)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace sorrel

BENCHMARK_MAIN();
