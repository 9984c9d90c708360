// Task manager figures, side by side in one run (the order alternates each round; medians of the
// rounds):
// - download limit: one task from a local nginx with MaxDownBandwide 2048 (KB/s) and the scheduler
//   running, bytes over a 10 s window after a warm-up, and the process's CPU over that window;
//   beside curl --limit-rate 2048K fetching the same file over the same window;
// - the download-list lock: a scheduler step (Pump holds the lock for the whole step) with 101 tasks
//   (5 connecting, 96 stopped) beside one with a single task; median, 99th percentile, longest;
// - resident memory of a process holding 100 idle tasks loaded from DownTask.lst, beside the same
//   process with an empty list;
// - an add at 100 tasks: the add itself beside saving every open task's index, as an add could.
// Usage: bench_manager [seconds] [rounds]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/manager/TaskManager.h"
#include "support/TestServers.h"

// Passed to posix_spawnp so curl inherits this process's environment.
extern char** environ;

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One limit for both sides: the manager gets 2048 as KB/s and curl gets "2048K".
constexpr int32_t kLimitKB = 2048;

double since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// CPU time of all this process's threads, in seconds; clock_gettime with CLOCK_PROCESS_CPUTIME_ID
// sums them.
double processCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A missing or unreadable file counts as 0 bytes, so the curl warm-up can poll before curl has
// created its output.
int64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : int64_t(size);
}

// A type 1 task record whose index file sits next to the destination, under the same name plus
// ".sdd".
TDownTaskParam urlRecord(const std::string& folder, const std::string& url, const std::string& name) {
    TDownTaskParam p;
    p.TaskType = 1;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = url;
    return p;
}

// Every hash byte is index + 1 (truncated to 8 bits), and then byte 1 is set to the high byte of
// index. This gives each index below 65 536 its own hash: index 0 starts 01 00 01 and index 300
// starts 2D 01 2D. The URL is built from the name, the size and that hash in hex.
TDownTaskParam linkRecord(const std::string& folder, const std::string& name, int64_t size, int index) {
    TDownTaskParam p;
    p.FileSize = size;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.BrenmoorHash.fill(uint8_t(index + 1));
    p.BrenmoorHash[1] = uint8_t(index >> 8);
    p.MainUrl =
        "sorrel://|file|" + name + "|" + std::to_string(size) + "|" + SHA1DigestToHex(p.BrenmoorHash) + "|/";
    return p;
}

struct TRate {
    double kbPerSecond = 0;
    double cpuPercent = 0;
};

// The process's CPU with the manager active and no task, the main-thread queue drained as in ourRate:
// the share of the figure that the 5 ms scheduler poll and the drain loop cost on their own.
double idleCpu(double window) {
    // Runs the same 5 ms drain loop as ourRate, but with no task. For example 0.05 s of CPU over
    // 10 s is 0.5%.
    test::TempFolder dir;
    TTaskManager m;
    m.SetDownListFileName((dir / "DownTask.lst").string());
    m.SetActive(true);
    const double cpu0 = processCpu();
    const auto t0 = Clock::now();
    while (since(t0) < window)
        m.MainThreadQueue().WaitAndDrain(5);
    const double percent = (processCpu() - cpu0) / since(t0) * 100;
    m.SetActive(false);
    return percent;
}

// The flow is: add one task, warm up until 512 KiB have arrived or 20 s pass, drain one more
// second, then count the bytes and CPU over the window.
TRate ourRate(const std::string& url, double window) {
    test::TempFolder dir;
    TTaskManager m;
    m.SetDownListFileName((dir / "DownTask.lst").string());
    m.SetMaxDownBandwide(kLimitKB);
    m.SetActive(true);
    TDownTaskParam p = urlRecord((dir / "down").string(), url, "limited.bin");
    auto task = m.AddDownTask(p, "");
    auto drainFor = [&](double s) {
        const auto start = Clock::now();
        while (since(start) < s)
            m.MainThreadQueue().WaitAndDrain(5);
    };
    const auto warm = Clock::now();
    // A null task skips the warm-up and later counts as zero bytes.
    while (task && task->DoneBytes() < 512 * 1024 && since(warm) < 20)
        m.MainThreadQueue().WaitAndDrain(5);
    drainFor(1.0);  // into a whole second of the budget
    const int64_t before = task ? task->DoneBytes() : 0;
    const double cpu0 = processCpu();
    const auto t0 = Clock::now();
    drainFor(window);
    const double elapsed = since(t0);
    TRate r;
    // For example 20 971 520 bytes over 10 s gives 2048 KB/s.
    r.kbPerSecond = double((task ? task->DoneBytes() : 0) - before) / 1024 / elapsed;
    r.cpuPercent = (processCpu() - cpu0) / elapsed * 100;
    // The task is released before the manager is deactivated.
    task.reset();
    m.SetActive(false);
    return r;
}

TRate curlRate(const std::string& url, double window) {
    test::TempFolder dir;
    const std::string out = (dir / "curl.bin").string();
    const std::string rate = std::to_string(kLimitKB) + "K";
    // curl's own time limit is the window plus six seconds, to leave room for the one-second
    // settle and the window. curl is sent SIGTERM after the window in any case.
    const std::string maxTime = std::to_string(int(window) + 6);
    std::vector<std::string> argv{"curl", "-s", "--limit-rate", rate, "--max-time", maxTime, "-o", out, url};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return {};
    const auto warm = Clock::now();
    // Polls the output size every 5 ms until the same 512 KiB warm-up threshold the manager uses,
    // or 20 s.
    while (fileSize(out) < 512 * 1024 && since(warm) < 20)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1s);
    const int64_t before = fileSize(out);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double elapsed = since(t0);
    const int64_t after = fileSize(out);
    // total spans the whole wait from the warm-up to the kill, matching the rusage that wait4
    // reports for curl's whole run.
    const double total = since(warm);
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    TRate r;
    r.kbPerSecond = double(after - before) / 1024 / elapsed;
    // curl's CPU over its whole run, per second of it.
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.cpuPercent = cpu / total * 100;
    return r;
}

void benchLimit(double window, int rounds) {
    test::NginxServer nginx;
    // The file covers the limit for the window plus 30 s, so neither side runs out of data: with
    // 10 s that is 2048 * 1024 * 40 = 83 886 080 bytes.
    test::WritePatternFile(nginx.www() / "big.bin", uint64_t(kLimitKB) * 1024 * uint64_t(window + 30));
    const std::string url = nginx.Url("/files/big.bin");
    std::vector<double> ours, oursCpu, curl, curlCpu;
    for (int round = 0; round < rounds; ++round) {
        auto runOurs = [&] {
            const TRate r = ourRate(url, window);
            ours.push_back(r.kbPerSecond);
            oursCpu.push_back(r.cpuPercent);
        };
        auto runCurl = [&] {
            const TRate r = curlRate(url, window);
            curl.push_back(r.kbPerSecond);
            curlCpu.push_back(r.cpuPercent);
        };
        if (round % 2 == 0) {
            runOurs();
            runCurl();
        } else {
            runCurl();
            runOurs();
        }
        std::printf("  round %d: manager %.1f KB/s (%.2f%% CPU), curl %.1f KB/s (%.2f%% CPU)\n", round + 1,
                    ours.back(), oursCpu.back(), curl.back(), curlCpu.back());
    }
    const double m = median(ours);
    const double c = median(curl);
    std::printf("download limit %d KB/s over %.0f s, medians of %d rounds:\n", kLimitKB, window, rounds);
    // %+ shows the signed deviation; for example 2027.5 KB/s prints -1.00%.
    std::printf("  manager: %.1f KB/s (%+.2f%% off the limit), process CPU %.2f%%\n", m,
                (m / kLimitKB - 1) * 100, median(oursCpu));
    std::printf("  curl --limit-rate: %.1f KB/s (%+.2f%% off the limit), CPU %.2f%%\n", c,
                (c / kLimitKB - 1) * 100, median(curlCpu));
    std::printf("  the same process idle (manager active, no task, same drain loop): CPU %.2f%%\n",
                idleCpu(window));
}

// Steps of a manager holding `count` tasks, five of them connecting; durations in ms.
std::vector<double> pumpSteps(int count, int steps) {
    // A link record of 5 MiB (5 << 20) is added for each index. Tasks from index 5 on are stopped,
    // and a 1 ms sleep separates the timed Pump calls.
    test::TempFolder dir;
    TTaskManager m;
    m.SetDownListFileName((dir / "DownTask.lst").string());
    for (int i = 0; i < count; ++i) {
        TDownTaskParam p = linkRecord((dir / "down").string(), "p" + std::to_string(i) + ".bin", 5 << 20, i);
        auto task = m.AddDownTask(p, "");
        if (task && i >= 5) task->Stop();
    }
    std::vector<double> ms;
    ms.reserve(size_t(steps));
    for (int i = 0; i < steps; ++i) {
        const auto t0 = Clock::now();
        m.Pump();
        ms.push_back(since(t0) * 1000);
        std::this_thread::sleep_for(1ms);
    }
    return ms;
}

void benchPump(int rounds) {
    std::vector<double> med101, p99101, max101, med1, max1;
    for (int round = 0; round < rounds; ++round) {
        auto run = [&](int count) {
            // With 2000 sorted steps, the median is element 1000 and the 99th percentile is
            // element 1980.
            std::vector<double> ms = pumpSteps(count, 2000);
            std::sort(ms.begin(), ms.end());
            const double med = ms[ms.size() / 2];
            const double p99 = ms[ms.size() * 99 / 100];
            const double top = ms.back();
            // Only the 101-task case records a 99th percentile.
            if (count == 101) {
                med101.push_back(med);
                p99101.push_back(p99);
                max101.push_back(top);
            } else {
                med1.push_back(med);
                max1.push_back(top);
            }
        };
        if (round % 2 == 0) {
            run(101);
            run(1);
        } else {
            run(1);
            run(101);
        }
    }
    std::printf("download-list lock held by one scheduler step (2000 steps, medians of %d rounds):\n",
                rounds);
    std::printf("  101 tasks: median %.3f ms, p99 %.3f ms, longest %.3f ms\n", median(med101), median(p99101),
                median(max101));
    std::printf("  1 task:    median %.3f ms, longest %.3f ms\n", median(med1), median(max1));
}

// Returns VmRSS in kB as an integer, or 0 if the line is absent.
long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// In a child of its own, so each figure starts from the same process.
long residentWith(const std::string& list) {
    // Forking gives each measurement the same starting process. The child loads the list, waits
    // 300 ms, reads its memory and sends it back through the pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        long rss = 0;
        {
            TTaskManager m;
            m.SetDownListFileName(list);
            m.SetActive(true);
            std::this_thread::sleep_for(300ms);
            rss = residentKiB();
            // The child sends -1 instead when the loaded task count is off: 100 are expected, and
            // 0 when the path contains "empty".
            if (m.TaskCount() != (list.find("empty") == std::string::npos ? 100 : 0)) rss = -1;
            m.SetActive(false);
        }
        (void)!::write(pipeFds[1], &rss, sizeof rss);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // If the child ends without writing, read returns no bytes and rss stays 0.
    long rss = 0;
    (void)!::read(pipeFds[0], &rss, sizeof rss);
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return rss;
}

void benchMemoryAndAdd(int rounds) {
    // The manager in this block builds the 100-task list and is destroyed at its end, before the
    // children load that file.
    test::TempFolder dir;
    const std::string list = (dir / "DownTask.lst").string();
    std::vector<double> addMs, saveAllMs;
    {
        TTaskManager m;
        m.SetDownListFileName(list);
        for (int i = 0; i < 100; ++i) {
            TDownTaskParam p =
                linkRecord((dir / "down").string(), "idle" + std::to_string(i) + ".bin", 3 << 20, i);
            auto task = m.AddDownTask(p, "");
            if (task) task->Stop();
        }
        for (int round = 0; round < rounds; ++round) {
            auto add = [&] {
                TDownTaskParam p = linkRecord(
                    (dir / "down").string(), "extra" + std::to_string(round) + ".bin", 3 << 20, 1000 + round);
                const auto t0 = Clock::now();
                auto task = m.AddDownTask(p, "");
                addMs.push_back(since(t0) * 1000);
                // The task is deleted again so that every round adds at exactly 100 tasks.
                if (task) m.DeleteDownTask(m.TaskHandle(*task), true);
            };
            auto saveAll = [&] {
                const auto t0 = Clock::now();
                m.SaveTaskIndexes(false);
                saveAllMs.push_back(since(t0) * 1000);
            };
            if (round % 2 == 0) {
                add();
                saveAll();
            } else {
                saveAll();
                add();
            }
        }
    }
    const std::string empty = (dir / "empty/DownTask.lst").string();
    fs::create_directories(dir / "empty");
    // This list file holds only these three bytes, and its path contains "empty", which
    // residentWith checks to expect no tasks.
    std::ofstream(empty) << "\xEF\xBB\xBF";
    std::vector<double> full, none;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            full.push_back(double(residentWith(list)));
            none.push_back(double(residentWith(empty)));
        } else {
            none.push_back(double(residentWith(empty)));
            full.push_back(double(residentWith(list)));
        }
    }
    std::printf(
        "add at 100 tasks (medians of %d rounds): the add %.2f ms; saving every open task's index %.2f ms\n",
        rounds, median(addMs), median(saveAllMs));
    std::printf(
        "resident memory, active manager: 100 idle tasks %.1f MiB, empty list %.1f MiB (difference %.1f "
        "MiB)\n",
        median(full) / 1024, median(none) / 1024, (median(full) - median(none)) / 1024);
}

}  // namespace
}  // namespace sorrel

int main(int argc, char** argv) {
    // The window is given in seconds as a decimal number and defaults to 10. The round count
    // defaults to 3.
    const double window = argc > 1 ? std::atof(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // The parts run in a fixed order: memory and add, then the scheduler step, then the download
    // limit.
    sorrel::benchMemoryAndAdd(rounds);
    sorrel::benchPump(rounds);
    sorrel::benchLimit(window, rounds);
    return 0;
}
