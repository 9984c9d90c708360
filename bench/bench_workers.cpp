// A download task's range workers against one local nginx, side by side in one run (the order rotates
// each round; medians of the rounds):
// - scaling: the file from /slow/ (4 MB/s per connection): the task with 1 worker, the task with up to
//   5 workers (started a second apart by its source management, as in the service), curl (one
//   connection) and aria2c -x5 -s5 (split down to 1 MiB, so it uses its five connections on this size);
// - unlimited: the file from /files/ into the target folder: wall seconds, CPU seconds (user + sys of
//   the process) and peak RSS (each program's own) of the task with 5 workers, of curl -o, of aria2c
//   -x5 -s5, and the CPU of openssl sha1 over the file (the task checks every segment, curl does not);
// - write sizes: every piece the workers hand on is counted; all but the file's last are multiples of
//   4096.
// Usage: bench_workers [slow MiB, default 64] [unlimited MiB, default 1024] [rounds, default 3]
//                      [target folder, default /dev/shm]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Tick.h"
#include "service/sources/P2SDownFile.h"
#include "service/task/DownTask.h"
#include "support/TestServers.h"
#include "tests/service/DownTaskHarness.h"

extern char** environ;

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TRun {
    double wall = 0, cpu = 0;
    long rssKb = 0;
    bool ok = false;
};

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double selfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Peak resident size since the last reset, in KiB.
long peakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The test host with real range workers that counts the pieces handed on.
class TBenchHost : public test::TTestHost {
public:
    using TTestHost::TTestHost;
    std::unique_ptr<TServerWorker> NewServerWorker(TDownTask& task, const TP2SDownSource& source) override {
        auto worker = TDownTaskHost::NewServerWorker(task, source);
        auto* range = dynamic_cast<TP2SDownFile*>(worker.get());
        if (!range) return worker;
        auto inner = range->OnData;
        range->OnData = [this, inner](TP2SDownFile& w, const uint8_t* data, THTTPClient* client,
                                      int64_t length, int64_t offset) {
            ++Pieces;
            int32_t seen = MostRequests.load();
            while (w.Requests() > seen && !MostRequests.compare_exchange_weak(seen, w.Requests())) {
            }
            if (length % 4096 != 0) {
                ++Unaligned;
                if (offset + length != FileSize) ++UnalignedInside;
            }
            return inner(w, data, client, length, offset);
        };
        return worker;
    }
    std::atomic<int64_t> Pieces{0}, Unaligned{0}, UnalignedInside{0};
    std::atomic<int32_t> MostRequests{0};
    int64_t FileSize = 0;
};

// One task fetching `url` into `folder`; workers: 1 (one worker, no source management) or 5.
TRun runTask(const std::string& url, int64_t size, const std::string& folder, int workers,
             TBenchHost*& counted) {
    const std::string name = "bench_workers-" + std::to_string(getpid()) + ".bin";
    fs::remove(folder + "/" + name);
    const std::string list = folder + "/bench_workers-" + std::to_string(getpid()) + ".lst";
    TRun run;
    auto host = std::make_unique<TBenchHost>(list);
    host->FileSize = size;
    host->Running = 1;
    TDownTaskParam p;
    p.FileSize = size;
    p.TaskType = 1;
    p.CheckFile = 1;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = url;
    resetPeakRss();
    const double cpu = selfCpu();
    const auto start = Clock::now();
    {
        auto task = TDownTask::Create(*host, "", p);
        if (!task || !task->CreateFiles()) return run;
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = url;
        info.Resume = 1;
        info.Origin = 1;
        if (workers == 1) {
            task->StartServerSource(info);
            task->Lock();
            task->RemoveSourceInfo(url);
            task->Unlock();
        } else {
            task->AddSourceInfo(info, true);
        }
        // The scheduler's pace: budgets every second, source management ten times a second.
        auto lastRefill = Clock::now();
        while (host->Finished().empty() && task->State() != tsFailed) {
            if (workers > 1) task->ManageSources();
            if (Clock::now() - lastRefill > std::chrono::seconds(1)) {
                task->RefillBudgets();
                lastRefill = Clock::now();
            }
            host->WaitFinished(1, 100);
        }
        task->WaitForFinish();
        run.ok = task->State() == tsFinished;
    }
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = selfCpu() - cpu;
    run.rssKb = peakRssKb();
    fs::remove(folder + "/" + name);
    fs::remove(list);
    static std::vector<std::unique_ptr<TBenchHost>> kept;  // the counts are read after the run
    counted = host.get();
    kept.push_back(std::move(host));
    return run;
}

// A child's own peak: its rusage would also count the memory of this process, which the spawned child
// shares until it executes the program; VmHWM is the program's own and only grows, so the last sample
// before its end is its peak (give or take the last 2 ms).
long childPeakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TRun runProgram(std::vector<std::string> argv, const std::string& out) {
    fs::remove(out);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    TRun run;
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
    int status = 0;
    rusage usage{};
    for (;;) {
        const long peak = childPeakKb(pid);
        const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid) break;
        if (ended < 0) return run;
        run.rssKb = std::max(run.rssKb, peak);  // posix_spawn returns once the program is executing
        usleep(2000);
    }
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

TRun median(std::vector<TRun> runs) {
    TRun m;
    auto pick = [&](auto field) {
        std::sort(runs.begin(), runs.end(),
                  [&](const TRun& a, const TRun& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    m.wall = pick(&TRun::wall);
    m.cpu = pick(&TRun::cpu);
    m.rssKb = pick(&TRun::rssKb);
    m.ok = std::all_of(runs.begin(), runs.end(), [](const TRun& r) { return r.ok; });
    return m;
}

void print(const char* what, const TRun& r, int64_t size) {
    std::printf("  %-22s %7.2f s wall %7.1f MiB/s %7.2f CPU s %8ld KiB peak RSS%s\n", what, r.wall,
                double(size) / r.wall / 1048576.0, r.cpu, r.rssKb, r.ok ? "" : "  (FAILED)");
}

}  // namespace
}  // namespace sorrel

int main(int argc, char** argv) {
    using namespace sorrel;
    const int64_t slowSize = int64_t(argc > 1 ? std::atoll(argv[1]) : 64) << 20;
    const int64_t bigSize = int64_t(argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
    const int rounds = std::max(argc > 3 ? std::atoi(argv[3]) : 3, 1);
    const std::string folder = argc > 4 ? argv[4] : "/dev/shm";
    const bool aria = std::system("command -v aria2c > /dev/null") == 0;
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "slow.bin", uint64_t(slowSize));
    test::WritePatternFile(nginx.www() / "big.bin", uint64_t(bigSize));
    const std::string out = folder + "/bench_workers-other-" + std::to_string(getpid()) + ".bin";
    const std::string outName = fs::path(out).filename();
    auto ariaArgs = [&](const std::string& url) {
        return std::vector<std::string>{"aria2c",
                                        "-q",
                                        "-x5",
                                        "-s5",
                                        "--min-split-size=1M",
                                        "--allow-overwrite=true",
                                        "--file-allocation=none",
                                        "-d",
                                        folder,
                                        "-o",
                                        outName,
                                        url};
    };
    TBenchHost* counted = nullptr;

    // Scaling at 4 MB/s per connection.
    const std::string slowUrl = nginx.Url("/slow/slow.bin");
    std::vector<TRun> one, five, curl, aria2;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::function<void()>> order{
            [&] {
                one.push_back(runTask(slowUrl, slowSize, folder, 1, counted));
                std::printf("  (1 worker: %d requests)\n", counted->MostRequests.load());
            },
            [&] { five.push_back(runTask(slowUrl, slowSize, folder, 5, counted)); },
            [&] {
                curl.push_back(runProgram({"curl", "-s", "-o", out, slowUrl}, out));
            },
            [&] {
                if (aria) aria2.push_back(runProgram(ariaArgs(slowUrl), out));
            },
        };
        std::rotate(order.begin(), order.begin() + (i % int(order.size())), order.end());
        for (auto& f : order)
            f();
    }
    std::printf("scaling: %lld MiB from nginx at 4 MB/s per connection, %d rounds, medians\n",
                static_cast<long long>(slowSize >> 20), rounds);
    const TRun o = median(one), f = median(five), c = median(curl);
    print("task, 1 worker", o, slowSize);
    print("task, 5 workers", f, slowSize);
    print("curl", c, slowSize);
    if (aria) print("aria2c -x5 -s5", median(aria2), slowSize);
    std::printf("  5 workers / 1 worker throughput: %.2f\n", o.wall / f.wall);
    if (aria) std::printf("  5 workers / aria2c throughput: %.2f\n", median(aria2).wall / f.wall);

    // Unlimited.
    const std::string bigUrl = nginx.Url("/files/big.bin");
    std::vector<TRun> task, curlBig, ariaBig, sha;
    int64_t pieces = 0, unaligned = 0, inside = 0;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::function<void()>> order{
            [&] {
                task.push_back(runTask(bigUrl, bigSize, folder, 5, counted));
                pieces += counted->Pieces;
                unaligned += counted->Unaligned;
                inside += counted->UnalignedInside;
            },
            [&] {
                curlBig.push_back(runProgram({"curl", "-s", "-o", out, bigUrl}, out));
            },
            [&] {
                if (aria) ariaBig.push_back(runProgram(ariaArgs(bigUrl), out));
            },
            [&] {
                sha.push_back(runProgram({"openssl", "sha1", (nginx.www() / "big.bin").string()}, ""));
            },
        };
        std::rotate(order.begin(), order.begin() + (i % int(order.size())), order.end());
        for (auto& f : order)
            f();
    }
    fs::remove(out);
    std::printf("unlimited: %lld MiB from nginx to %s, %d rounds, medians\n",
                static_cast<long long>(bigSize >> 20), folder.c_str(), rounds);
    const TRun t = median(task), cb = median(curlBig), s = median(sha);
    print("task, 5 workers", t, bigSize);
    print("curl -o", cb, bigSize);
    if (aria) print("aria2c -x5 -s5", median(ariaBig), bigSize);
    print("openssl sha1 (the file)", s, bigSize);
    std::printf("  task CPU / (curl CPU + sha1 CPU): %.2f\n", t.cpu / (cb.cpu + s.cpu));
    if (aria) std::printf("  task wall / aria2c wall: %.2f\n", t.wall / median(ariaBig).wall);
    std::printf(
        "pieces handed on: %lld, not a multiple of 4096: %lld (of them not at the file's end: %lld)\n",
        static_cast<long long>(pieces), static_cast<long long>(unaligned), static_cast<long long>(inside));
    return 0;
}
