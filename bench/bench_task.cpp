// Download task figures, side by side in one run (the order alternates each round; medians of the
// rounds):
// - intake: 1 GiB handed to TakeServerData by 5 threads in 16 KiB pieces (range workers hand in
//   4 KiB multiples) until everything is on disk, against the same bytes in sequential 256 KiB
//   pwrites into a preallocated file; on /dev/shm and on the work disk ($TMPDIR), with the write
//   cache's 2 ms pause between runs and without it;
// - finish: the task's final check and move of that 1 GiB file, against sha1sum and mv of the
//   baseline's file of the same size.
// Usage: bench_task [MiB] [rounds]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/storage/DataStream.h"
#include "service/storage/DiskCacheClass.h"
#include "service/storage/JobPool.h"
#include "service/task/DownTask.h"

namespace sorrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 5;
constexpr int64_t kPiece = 16384;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

class TPassiveWorker : public TServerWorker {
public:
    explicit TPassiveWorker(uint32_t id) : id_(id) {}
    void Start(int64_t) override {}
    void Stop() override { stopped_ = true; }
    bool Stopped() const override { return stopped_; }
    uint32_t SourceId() const override { return id_; }

private:
    uint32_t id_;
    std::atomic<bool> stopped_{false};
};

class TBenchHost : public TDownTaskHost {
public:
    explicit TBenchHost(const std::string& folder) : list_(folder + "/DownTask.lst"), pool_(2) {}
    int32_t RunningCount() override { return 0; }
    std::atomic<int32_t>& DownloadBudget() override { return budget_; }
    TWriteCacheMsg* WriteCacheRegistry() override { return &registry_; }
    TJobPool* HashPool() override { return &pool_; }
    std::string DownListFileName() override { return list_; }
    std::mutex& DownListLock() override { return listLock_; }
    void PostToMainThread(std::function<void()> work) override { work(); }
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask&, const TP2SDownSource& source) override {
        auto worker = std::make_unique<TPassiveWorker>(source.Id);
        Workers.push_back(worker.get());
        return worker;
    }
    void DownFinish(TDownTask&) override {
        std::lock_guard guard(lock_);
        finished_ = true;
        done_.notify_all();
    }
    void WaitFinished() {
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return finished_; });
        finished_ = false;
    }
    void SetRunPause(int microseconds) { registry_.SetRunPause(std::chrono::microseconds(microseconds)); }
    std::vector<TPassiveWorker*> Workers;

private:
    std::string list_;
    std::mutex listLock_;
    std::atomic<int32_t> budget_{INT32_MAX};
    TWriteCacheMsg registry_;
    TJobPool pool_;
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
};

struct TRun {
    double intake = 0;  // seconds
    double finish = 0;
};

// Feeds everything but the file's last piece from kThreads threads (segment i to thread i mod 5,
// pieces in order within a segment), writes the cache out, and times that. Then hands in the last
// piece and times the finish (final check and move).
TRun runTask(const std::string& folder, const std::vector<uint8_t>& bytes, int pauseMicros, int round) {
    TBenchHost host(folder);
    host.SetRunPause(pauseMicros);
    const int64_t size = int64_t(bytes.size());
    TDownTaskParam p;
    p.FileSize = size;
    p.FileName = "task" + std::to_string(round) + ".bin";
    p.DestFileName = folder + "/" + p.FileName;
    p.IndexFileName = p.DestFileName + ".sdd";
    auto task = TDownTask::Create(host, "", p);
    if (!task || !task->CreateFiles()) std::abort();
    for (int i = 0; i < kThreads; ++i) {
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = "http://127.0.0.1/bench.bin";
        task->StartServerSource(info);
    }
    const TFileLayout layout = task->Storage().Layout();
    const int64_t lastPiece = (size - 1) / kPiece * kPiece;
    TRun run;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            TServerWorker& worker = *host.Workers[size_t(t)];
            for (int32_t s = t; s < layout.Segments; s += kThreads) {
                const int64_t end = layout.SegmentOffset(s) + layout.SegmentLength(s);
                for (int64_t at = layout.SegmentOffset(s); at < end; at += kPiece) {
                    if (at == lastPiece) continue;
                    const int64_t n = std::min(kPiece, end - at);
                    task->TakeServerData(worker, bytes.data() + at, nullptr, n, at);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    task->FlushSegment(-1);
    run.intake = seconds(start);

    const auto finishStart = Clock::now();
    task->TakeServerData(*host.Workers[0], bytes.data() + lastPiece, nullptr, size - lastPiece, lastPiece);
    host.WaitFinished();
    run.finish = seconds(finishStart);
    task->WaitForFinish();
    if (task->LastCheckResult() != 1) std::fprintf(stderr, "final check failed\n");
    task.reset();
    std::filesystem::remove(p.DestFileName);
    return run;
}

// The same bytes in sequential 256 KiB pwrites into a preallocated file; the file stays for the
// sha1sum + mv comparison.
double runPwrite(const std::string& path, const std::vector<uint8_t>& bytes) {
    int err = 0;
    auto file = TDataFileStream::Create(path, int64_t(bytes.size()), err);
    if (!file) std::abort();
    const auto start = Clock::now();
    for (int64_t at = 0; at < int64_t(bytes.size()); at += 262144) {
        const size_t n = size_t(std::min<int64_t>(262144, int64_t(bytes.size()) - at));
        if (WriteFully(*file, bytes.data() + at, n, at) != 0) std::abort();
    }
    return seconds(start);
}

double runSha1sumMv(const std::string& path) {
    const auto start = Clock::now();
    const std::string command =
        "sha1sum '" + path + "' > /dev/null && mv '" + path + "' '" + path + ".moved'";
    if (std::system(command.c_str()) != 0) std::abort();
    const double s = seconds(start);
    std::filesystem::remove(path + ".moved");
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace
}  // namespace sorrel

int main(int argc, char** argv) {
    using namespace sorrel;
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<uint8_t> bytes(size_t(mib) << 20);
    std::mt19937_64 random(11);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    const std::string workDisk = std::filesystem::temp_directory_path().string();
    const std::vector<std::pair<std::string, std::string>> places{{"/dev/shm", "shm"}, {workDisk, "disk"}};
    std::printf("intake of %lld MiB from %d threads in %lld-byte pieces; %d rounds, medians\n",
                (long long)mib, kThreads, (long long)kPiece, rounds);
    for (const auto& [root, label] : places) {
        std::string folder = root + "/sorrel-bench-task-XXXXXX";
        if (!::mkdtemp(folder.data())) std::abort();
        for (int pause : {2000, 0}) {
            std::vector<double> task, plain, finish, sha;
            for (int r = 0; r < rounds; ++r) {
                const std::string baseline = folder + "/plain.bin";
                TRun run;
                double pw = 0;
                if (r % 2 == 0) {
                    run = runTask(folder, bytes, pause, r);
                    pw = runPwrite(baseline, bytes);
                    finish.push_back(run.finish);
                    sha.push_back(runSha1sumMv(baseline));
                } else {
                    pw = runPwrite(baseline, bytes);
                    sha.push_back(runSha1sumMv(baseline));
                    run = runTask(folder, bytes, pause, r);
                    finish.push_back(run.finish);
                }
                task.push_back(run.intake);
                plain.push_back(pw);
            }
            const double mb = double(bytes.size()) / 1e6;
            std::printf(
                "%-4s pause %4d us: task intake %7.1f MB/s, sequential pwrite %7.1f MB/s, ratio %.2f\n",
                label.c_str(), pause, mb / median(task), mb / median(plain), median(plain) / median(task));
            std::printf("%-4s pause %4d us: finish (check + move) %.3f s, sha1sum + mv %.3f s, ratio %.2f\n",
                        label.c_str(), pause, median(finish), median(sha), median(finish) / median(sha));
            std::fflush(stdout);
        }
        std::filesystem::remove_all(folder);
    }
    return 0;
}
