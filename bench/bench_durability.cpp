// What durability costs and what it saves, SorrelSrv beside aria2c in the same run:
//   small  100 files of 1 MiB from nginx, quiet and beside a CPU hog on every core: wall seconds from the
//          first add to the last finish, and the service's CPU seconds, beside aria2c -j5 on the same 100
//          addresses; the order alternates each round and the medians (min-max) are reported (goal: the
//          service within 1.2 x aria2c's wall time at every load). Then one more run counts the
//          service's syncs per task (strace on all its threads, apart from the timed runs).
//   lost   a 500 MB download at 20 MiB/s (nginx per connection; the service's limit for all of it) killed
//   with SIGKILL at random moments: the work lost (bytes
//          received before the kill but not kept after a restart, in seconds of download), median and
//          worst, beside aria2c (--save-session, --auto-save-interval) killed at the same moments.
//   kill   trials of adds, starts, stops, moves and deletes killed at a random moment, by one service, by
//          two sharing a download folder, and by one whose data folder fills: no answered add lost, no
//          orphan, no file removed that must stay, no wrong finish (bench/KillTrials.h).
// Usage: bench_durability [small rounds per load, default 3] [lost trials, default 20] [aria2c auto-save
// seconds, default 30]
//        bench_durability kill [trials, default 100] [seed, default random]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/KillTrials.h"
#include "bench/ProcessCpu.h"
#include "bench/SideBySide.h"
#include "client/channel/DataModulefrm.h"
#include "platform/IniFile.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

using namespace sorrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 20.0 * 1024 * 1024;  // nginx's /rate20/ limit, bytes a second

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double doneBytes(const std::string& text, double size) {
    const std::string progress = test::TaskTextValue(text, "Progress");
    return progress.empty() ? 0 : std::stod(progress) / 100.0 * size;
}

struct Run {
    double wall = 0, cpu = 0;
    double adds = 0;   // seconds until every add was answered (the service only)
    long retried = 0;  // adds not answered at their first try
};

// The service's sync calls during a run, counted by strace attached to every thread of it.
struct TSyncCount {
    long Fsync = 0, Fdatasync = 0, Syncfs = 0, Msync = 0, SyncFileRange = 0;
    bool Counted = false;
    long Total() const { return Fsync + Fdatasync + Syncfs + Msync + SyncFileRange; }
};

class TSyncCounter {
public:
    TSyncCounter(pid_t pid, const fs::path& folder) : out_(folder / "strace.txt") {
        strace_ = test::ChildProcess(
            {"strace", "-f", "-q", "-c", "-e", "trace=fsync,fdatasync,syncfs,msync,sync_file_range", "-o",
             out_.string(), "-p", std::to_string(pid)},
            folder / "strace.log");
        // Counting starts once every thread of the service is traced.
        attached_ = test::PollUntil([&] { return everyThreadTraced(pid); }, 10s);
    }
    // Detaches (strace writes its table when told to end) and reads the counts.
    TSyncCount Finish() {
        strace_.Stop();
        TSyncCount count;
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            // % time, seconds, usecs/call, calls, [errors,] syscall
            if (w.size() < 5 || w[0].starts_with("-") || w[0] == "%") continue;
            const long calls = std::atol(w[3].c_str());
            const std::string& name = w.back();
            if (name == "fsync") count.Fsync = calls;
            if (name == "fdatasync") count.Fdatasync = calls;
            if (name == "syncfs") count.Syncfs = calls;
            if (name == "msync") count.Msync = calls;
            if (name == "sync_file_range") count.SyncFileRange = calls;
        }
        count.Counted = attached_;
        return count;
    }

private:
    static bool everyThreadTraced(pid_t pid) {
        std::error_code ec;
        int threads = 0;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line))
                if (line.starts_with("TracerPid:") && std::atol(line.c_str() + 10) == 0) return false;
            ++threads;
        }
        return threads > 0;
    }

    fs::path out_;
    test::ChildProcess strace_;
    bool attached_ = false;
};

// Every address downloaded into `down`: as many files there as addresses (no temporary file or index
// left) and, asked only then, an empty task list (finished tasks leave it).
bool allFinished(TDM& dm, const fs::path& down, size_t files) {
    std::error_code ec;
    const auto there = std::distance(fs::directory_iterator(down, ec), fs::directory_iterator{});
    return !ec && size_t(there) == files && dm.GetTaskCount() == 0;
}

Run smallThroughService(const std::vector<std::string>& urls, TSyncCount* syncs = nullptr) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path());
    Run r;
    if (!service.WaitRunning()) return r;
    auto dm = test::ConnectClient(service);
    std::unique_ptr<TSyncCounter> counter;
    if (syncs) counter = std::make_unique<TSyncCounter>(service.Pid(), root.path());
    const double cpuBefore = ProcessCpuSeconds(service.Pid());
    const auto start = Clock::now();
    // As the batch dialog adds a list pasted in one go: every record completed, then sent together.
    std::vector<TDownTaskParam> params;
    for (const std::string& url : urls) {
        TDownTaskParam p;
        p.MainUrl = url;
        if (dm->PrepareAddTask(p, false, false)) params.push_back(std::move(p));
    }
    std::vector<int> tries;
    const std::vector<int32_t> handles = dm->SendAddTasks(params, &tries);
    r.retried = std::count_if(tries.begin(), tries.end(), [](int t) { return t != 1; });
    if (std::count_if(handles.begin(), handles.end(), [](int32_t h) { return h > 0; }) !=
        std::ptrdiff_t(urls.size()))
        std::printf("  (not every add was answered with a task)\n");
    r.adds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!test::PollUntil([&] { return allFinished(*dm, root.path() / "down", urls.size()); }, 300s))
        std::printf("  (a run did not finish in 300 s)\n");
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = ProcessCpuSeconds(service.Pid()) - cpuBefore;
    if (counter) *syncs = counter->Finish();
    return r;
}

Run smallThroughAria(const std::vector<std::string>& urls) {
    test::TempFolder root;
    const fs::path list = root.path() / "urls.txt";
    {
        std::ofstream out(list);
        for (const std::string& url : urls)
            out << url << "\n";
    }
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto start = Clock::now();
    test::RunProgram({"aria2c", "-q", "-j5", "--allow-overwrite=true", "--file-allocation=none", "-d",
                      (root.path() / "out").string(), "-i", list.string()});
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    r.cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
            seconds(before.ru_stime);
    return r;
}

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void small(test::NginxServer& nginx, int rounds) {
    std::vector<std::string> urls;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "small" + std::to_string(i) + ".bin";
        test::WritePatternFile(nginx.www() / name, 1024 * 1024);
        urls.push_back(nginx.Url("/files/" + name));
    }
    auto print = [](const char* who, const std::vector<double>& wall, const std::vector<double>& cpu) {
        const bench::TSpread w = bench::Spread(wall), c = bench::Spread(cpu);
        std::printf("  %-11s wall %.3f s (%.3f-%.3f)  CPU %.3f s (%.3f-%.3f)\n", who, w.Median, w.Min, w.Max,
                    c.Median, c.Min, c.Max);
    };
    for (const bool hog : {false, true}) {
        std::vector<double> serviceWall, serviceCpu, serviceAdds, ariaWall, ariaCpu;
        long retried = 0;
        double loadBefore = 0;
        {
            bench::TCpuHog cpuHog(hog);
            // The hog's load shows in the average after a while; the figure is the one at the start.
            loadBefore = loadAverage();
            for (int round = 0; round < rounds; ++round) {
                auto runService = [&] {
                    const Run r = smallThroughService(urls);
                    serviceWall.push_back(r.wall);
                    serviceCpu.push_back(r.cpu);
                    serviceAdds.push_back(r.adds);
                    retried += r.retried;
                };
                auto runAria = [&] {
                    const Run r = smallThroughAria(urls);
                    ariaWall.push_back(r.wall);
                    ariaCpu.push_back(r.cpu);
                };
                if (round % 2 == 0) {
                    runService();
                    runAria();
                } else {
                    runAria();
                    runService();
                }
            }
        }
        std::printf("small: 100 x 1 MiB, %s, %d rounds (medians, min-max; load %.1f at start, %.1f at end)\n",
                    hog ? "a CPU hog on every core" : "quiet", rounds, loadBefore, loadAverage());
        print("SorrelSrv", serviceWall, serviceCpu);
        print("aria2c -j5", ariaWall, ariaCpu);
        const bench::TSpread adds = bench::Spread(serviceAdds);
        std::printf("  SorrelSrv's 100 adds answered after %.3f s (%.3f-%.3f); %ld of %d adds tried again\n",
                    adds.Median, adds.Min, adds.Max, retried, 100 * rounds);
        std::printf("  SorrelSrv / aria2c: wall %.2f x (goal <= 1.2), CPU %.2f x\n",
                    bench::Spread(serviceWall).Median / bench::Spread(ariaWall).Median,
                    bench::Spread(serviceCpu).Median / bench::Spread(ariaCpu).Median);
    }
    // Counted apart from the timed runs: tracing slows every call it watches.
    TSyncCount syncs;
    smallThroughService(urls, &syncs);
    const double tasks = double(urls.size());
    if (!syncs.Counted) {
        std::printf("small: syncs not counted (strace could not attach)\n");
        return;
    }
    std::printf(
        "small: syncs per task %.2f (fsync %.2f, fdatasync %.2f, syncfs %.2f, msync %.2f, sync_file_range "
        "%.2f)\n",
        double(syncs.Total()) / tasks, double(syncs.Fsync) / tasks, double(syncs.Fdatasync) / tasks,
        double(syncs.Syncfs) / tasks, double(syncs.Msync) / tasks, double(syncs.SyncFileRange) / tasks);
}

// Bytes an aria2 control file records as downloaded: whole pieces of its bitfield plus the 16 KiB
// blocks of its pieces in flight (the file's documented big-endian layout, version 1).
double ariaKeptBytes(const fs::path& control) {
    std::ifstream in(control, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= b.size(); };
    auto u32 = [&] {
        const uint32_t v =
            uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
        at += 4;
        return v;
    };
    if (!need(10)) return 0;
    at = 6;  // version and extension
    const uint32_t hashLength = u32();
    at += hashLength;
    if (!need(24)) return 0;
    const uint32_t pieceLength = u32();
    at += 16;  // total and upload length
    const uint32_t bitfieldLength = u32();
    if (!need(bitfieldLength + 4)) return 0;
    double kept = 0;
    for (uint32_t i = 0; i < bitfieldLength; ++i)
        kept += double(__builtin_popcount(b[at + i])) * pieceLength;
    at += bitfieldLength;
    const uint32_t inFlight = u32();
    for (uint32_t p = 0; p < inFlight && need(12); ++p) {
        at += 8;  // index and length
        const uint32_t bits = u32();
        if (!need(bits)) break;
        for (uint32_t i = 0; i < bits; ++i)
            kept += double(__builtin_popcount(b[at + i])) * 16384;
        at += bits;
    }
    return kept;
}

double lostWithService(test::NginxServer& nginx, double killAfter, double size) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    // nginx limits each connection; the service's own limit makes the whole download 20 MiB/s.
    TIniFile((root.path() / "data/Syscfg.ini").string()).WriteInteger("TransportSet", "MaxDownSpeed", 20480);
    double before = 0;
    {
        test::ServiceProcess service(root.path());
        if (!service.WaitRunning()) return -1;
        auto dm = test::ConnectClient(service);
        TDownTaskParam p;
        p.MainUrl = nginx.Url("/rate20/large.bin");
        int32_t handle = 0;
        dm->AddDownTask(p, false, false, &handle);
        std::this_thread::sleep_for(std::chrono::duration<double>(killAfter));
        before = doneBytes(dm->GetTaskInfo(uint32_t(handle)), size);
        service.Signal(SIGKILL);
        int status = 0;
        service.WaitExit(10s, status);
    }
    test::ServiceProcess service(root.path());
    if (!service.WaitRunning()) return -1;
    auto dm = test::ConnectClient(service);
    test::PollUntil([&] { return dm->GetTaskCount() == 1; }, 10s);
    const double kept = doneBytes(dm->GetTaskInfoByIndex(0), size);
    return std::max(0.0, before - kept) / kRate;
}

double lostWithAria(test::NginxServer& nginx, double killAfter, int autoSave) {
    test::TempFolder root;
    const fs::path out = root.path() / "out";
    fs::create_directories(out);
    test::ChildProcess aria({"aria2c", "-q", "-x1", "-s1", "--file-allocation=none", "--allow-overwrite=true",
                             "--auto-save-interval=" + std::to_string(autoSave),
                             "--save-session=" + (root.path() / "session.txt").string(), "-d", out.string(),
                             "-o", "large.bin", nginx.Url("/rate20/large.bin")},
                            root.path() / "aria.log");
    std::this_thread::sleep_for(std::chrono::duration<double>(killAfter));
    struct stat st {};
    ::stat((out / "large.bin").c_str(), &st);
    const double before = double(st.st_blocks) * 512;  // written so far (allocated as it is written)
    ::kill(aria.pid(), SIGKILL);
    aria.Stop();
    return std::max(0.0, before - ariaKeptBytes(out / "large.bin.aria2")) / kRate;
}

void lost(test::NginxServer& nginx, int trials, int autoSave) {
    const double size = 500.0 * 1000 * 1000;
    test::WritePatternFile(nginx.www() / "large.bin", uint64_t(size));
    std::mt19937 random(20261214);
    std::uniform_real_distribution<double> moment(1.0, 22.0);
    std::vector<double> service, aria;
    for (int trial = 0; trial < trials; ++trial) {
        const double at = moment(random);
        if (trial % 2 == 0) {
            service.push_back(lostWithService(nginx, at, size));
            aria.push_back(lostWithAria(nginx, at, autoSave));
        } else {
            aria.push_back(lostWithAria(nginx, at, autoSave));
            service.push_back(lostWithService(nginx, at, size));
        }
        std::printf("  trial %2d: kill at %5.2f s: SorrelSrv lost %5.2f s, aria2c lost %5.2f s\n", trial, at,
                    service.back(), aria.back());
    }
    std::sort(service.begin(), service.end());
    std::sort(aria.begin(), aria.end());
    std::printf("lost work after kill -9, 500 MB at 20 MB/s, %d kills (seconds of download)\n", trials);
    std::printf(
        "  SorrelSrv                          median %.2f s  worst %.2f s (goal: median < 5, worst < 30)\n",
        median(service), service.back());
    std::printf("  aria2c --auto-save-interval=%-3d    median %.2f s  worst %.2f s\n", autoSave, median(aria),
                aria.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "kill") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        ::setenv("SORREL_LOOPBACK_ONLY", "1", 1);
        // Before any thread: a mount namespace of its own, for the data folders that fill.
        const bool mounts = killtrials::privateMounts();
        test::NginxServer nginx;
        return killtrials::RunKillTrials(
            nginx, argc > 2 ? std::atoi(argv[2]) : 100,
            argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : std::random_device{}(), mounts);
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int trials = argc > 2 ? std::atoi(argv[2]) : 20;
    const int autoSave = argc > 3 ? std::atoi(argv[3]) : 30;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::setenv("SORREL_LOOPBACK_ONLY", "1", 1);
    test::NginxServer nginx;
    if (rounds > 0) small(nginx, rounds);
    if (trials > 0) lost(nginx, trials, autoSave);
    return 0;
}
