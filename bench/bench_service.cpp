// The whole service as a user meets it: SorrelSrv started as a process, driven through the client's
// command module on loopback, with nginx serving the files.
//   latency  p50/p99 of commands 205, 206, 212 and 213 with 101 tasks listed and 5 downloads running
//   stop     command 302 to process exit with 5 downloads running
//   idle     wake-ups a minute (voluntary and involuntary context switches of all its threads), CPU
//            time and resident memory of an idle service, with no task and with 20 paused ones, beside
//            aria2c --enable-rpc (RPC on loopback) holding as many paused downloads; the order rotates
//            each round and the medians are reported
//   e2e      one large download through the service beside curl -o and aria2c -x5 on the same file,
//            wall and CPU seconds, the order alternating each round
// Usage: bench_service [idle seconds, default 60] [e2e MiB, default 1024] [e2e rounds, default 3] [idle]
// (a fourth argument "idle" runs the idle part alone)
// SORREL_BENCH_BASELINE=<another SorrelSrv build> measures that program beside this build's in the same
// run (stop, idle and e2e), for before/after figures.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessCpu.h"
#include "client/DataModulefrm.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

using namespace sorrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The resident set of a process in KiB.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

std::string textValue(const std::string& text, const std::string& key) {
    const std::string head = key + "=";
    size_t at = text.starts_with(head) ? 0 : text.find("\r\n" + head);
    if (at == std::string::npos) return "";
    if (at != 0) at += 2;
    const size_t end = text.find("\r\n", at);
    return text.substr(at + head.size(),
                       end == std::string::npos ? std::string::npos : end - at - head.size());
}

// A sparse file nginx serves: reads as zeros, costs no disk.
void sparseFile(const fs::path& file, uint64_t size) {
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);
}

struct Program {
    std::string name, path;
};

std::vector<Program> programs() {
    std::vector<Program> list{{"SorrelSrv", SORREL_SRV}};
    if (const char* baseline = std::getenv("SORREL_BENCH_BASELINE"); baseline && *baseline)
        list.push_back({"baseline", baseline});
    return list;
}

void latencyAndStop(const Program& program) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    for (int i = 0; i < 5; ++i)
        sparseFile(nginx.www() / ("run" + std::to_string(i) + ".bin"), 4ull << 30);
    for (int i = 0; i < 96; ++i)
        sparseFile(nginx.www() / ("wait" + std::to_string(i) + ".bin"), 1 << 20);
    test::ServiceProcess service(root.path(), {}, program.path);
    if (!service.WaitRunning()) {
        std::printf("service did not start: %s\n", service.LogText().c_str());
        return;
    }
    auto dm = test::ConnectClient(service);
    std::vector<uint32_t> running;
    for (int i = 0; i < 5; ++i) {
        TDownTaskParam p;
        p.MainUrl = nginx.Url("/slow/run" + std::to_string(i) + ".bin");
        int32_t handle = 0;
        dm->AddDownTask(p, false, false, &handle);
        if (handle > 0) running.push_back(uint32_t(handle));
    }
    for (int i = 0; i < 96; ++i) {
        TDownTaskParam p;
        p.MainUrl = nginx.Url("/slow/wait" + std::to_string(i) + ".bin");
        dm->AddDownTask(p, false, false, nullptr);
    }
    test::PollUntil(
        [&] {
            int downloading = 0;
            for (uint32_t h : running)
                downloading += textValue(dm->GetTaskInfo(h), "DownStatus") == "下载";
            return downloading == 5;
        },
        30s);
    std::printf("tasks listed %d, running %d\n", dm->GetTaskCount(), dm->GetRunningCount());

    std::vector<double> t205, t206, t212, t213;
    auto timed = [](std::vector<double>& into, auto&& call) {
        const auto start = Clock::now();
        call();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    for (int round = 0; round < 500; ++round) {
        const uint32_t h = running[size_t(round) % running.size()];
        timed(t205, [&] { dm->GetTaskInfo(h); });
        timed(t206, [&] { dm->GetTaskInfoByIndex(round % 101); });
        timed(t212, [&] { dm->GetSourceInfo(h, -1); });
        timed(t213, [&] { dm->GetBlockStates(h); });
    }
    for (auto& [name, v] : std::vector<std::pair<const char*, std::vector<double>*>>{
             {"205", &t205}, {"206", &t206}, {"212", &t212}, {"213", &t213}})
        std::printf("command %s: p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu calls)\n", name,
                    percentile(*v, 0.5), percentile(*v, 0.99), percentile(*v, 1.0), v->size());

    const auto stopStart = Clock::now();
    dm->StopService();
    int status = 0;
    const bool ended = service.WaitExit(60s, status);
    std::printf("%s stop: 302 to exit %.1f ms with 5 downloads running (%s, status %d)\n",
                program.name.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count(),
                ended ? "ended" : "still running", status);
}

// Context switches of every thread of a process so far: each one is the process going to sleep or
// being put off the CPU, so an idle process's count is its wake-ups.
long threadSwitches(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

struct IdleRun {
    double wakeupsPerMinute = 0, cpuPercent = 0;
    long residentKiB = 0;
    bool ok = false;
};

IdleRun measureIdle(pid_t pid, int seconds) {
    std::this_thread::sleep_for(3s);  // start-up work and the first rounds done
    const double cpuBefore = ProcessCpuSeconds(pid);
    const long switchesBefore = threadSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    IdleRun run;
    run.wakeupsPerMinute = double(threadSwitches(pid) - switchesBefore) * 60.0 / seconds;
    run.cpuPercent = 100.0 * (ProcessCpuSeconds(pid) - cpuBefore) / seconds;
    run.residentKiB = residentKiB(pid);
    run.ok = true;
    return run;
}

// Addresses of a loopback port nothing listens on: paused, they are never fetched.
std::string deadUrl(uint16_t port, int i) {
    return "http://127.0.0.1:" + std::to_string(port) + "/idle" + std::to_string(i) + ".bin";
}

IdleRun idleService(const Program& program, int seconds, int paused) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path(), {}, program.path);
    if (!service.WaitRunning()) return {};
    if (paused > 0) {
        auto dm = test::ConnectClient(service);
        const uint16_t port = test::FreePort();
        for (int i = 0; i < paused; ++i) {
            TDownTaskParam p;
            p.MainUrl = deadUrl(port, i);
            int32_t handle = 0;
            if (dm->AddDownTask(p, false, false, &handle) && handle > 0) dm->StopTask(uint32_t(handle));
        }
        if (!test::PollUntil([&] { return dm->GetTaskCount() == paused && dm->GetRunningCount() == 0; }, 30s))
            return {};
    }
    return measureIdle(service.Pid(), seconds);
}

IdleRun idleAria2(int seconds, int paused) {
    test::TempFolder root;
    const uint16_t rpcPort = test::FreePort();
    const uint16_t deadPort = test::FreePort();
    {
        std::ofstream list(root.path() / "list.txt");
        for (int i = 0; i < paused; ++i)
            list << deadUrl(deadPort, i) << "\n";
    }
    // --pause holds what the list adds; RPC listens on loopback only (no --rpc-listen-all).
    std::vector<std::string> argv{"aria2c",
                                  "--no-conf",
                                  "-q",
                                  "--enable-rpc",
                                  "--rpc-listen-port=" + std::to_string(rpcPort),
                                  "--pause=true",
                                  "-d",
                                  (root.path() / "down").string()};
    if (paused > 0) argv.push_back("--input-file=" + (root.path() / "list.txt").string());
    try {
        test::ChildProcess aria2(argv, root.path() / "aria2.log");
        test::WaitForPort(rpcPort, aria2, root.path() / "aria2.log");
        return measureIdle(aria2.pid(), seconds);
    } catch (const std::exception& e) {
        std::printf("aria2c: %s\n", e.what());
        return {};
    }
}

// Each subject idles in turn, the order rotating each round; medians per subject and load.
void idleBeside(const std::vector<Program>& services, int seconds, int rounds) {
    struct Subject {
        std::string name;
        std::function<IdleRun(int paused)> run;
    };
    std::vector<Subject> subjects;
    for (const Program& p : services)
        subjects.push_back({p.name, [p, seconds](int paused) { return idleService(p, seconds, paused); }});
    subjects.push_back({"aria2c --enable-rpc", [seconds](int paused) { return idleAria2(seconds, paused); }});
    for (const int paused : {0, 20}) {
        std::vector<std::vector<double>> wakeups(subjects.size()), cpu(subjects.size());
        std::vector<long> rss(subjects.size());
        for (int round = 0; round < rounds; ++round)
            for (size_t k = 0; k < subjects.size(); ++k) {
                const size_t s = (k + size_t(round)) % subjects.size();
                const IdleRun r = subjects[s].run(paused);
                if (!r.ok) {
                    std::printf("%s idle with %d paused: did not start\n", subjects[s].name.c_str(), paused);
                    continue;
                }
                wakeups[s].push_back(r.wakeupsPerMinute);
                cpu[s].push_back(r.cpuPercent);
                rss[s] = r.residentKiB;
            }
        const double reference = median(wakeups.back());
        std::printf("idle, %d paused task%s, %d x %d s each (medians, min-max):\n", paused,
                    paused == 1 ? "" : "s", rounds, seconds);
        for (size_t s = 0; s < subjects.size(); ++s) {
            if (wakeups[s].empty()) continue;
            const double w = median(wakeups[s]);
            std::printf(
                "  %-22s %8.1f wake-ups/min (%.1f-%.1f)  %.1f x aria2c   CPU %.3f %% of a core   "
                "resident %ld KiB\n",
                subjects[s].name.c_str(), w, percentile(wakeups[s], 0), percentile(wakeups[s], 1),
                reference > 0 ? w / reference : 0.0, median(cpu[s]), rss[s]);
        }
    }
}

struct Run {
    double wall = 0, cpu = 0;
};

Run timeProgram(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    test::RunProgram(argv);
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
            seconds(before.ru_stime);
    return r;
}

Run throughService(const Program& program, const std::string& url) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path(), {}, program.path);
    Run r;
    if (!service.WaitRunning()) return r;
    auto dm = test::ConnectClient(service);
    const double cpuBefore = ProcessCpuSeconds(service.Pid());
    const auto start = Clock::now();
    TDownTaskParam p;
    p.MainUrl = url;
    dm->AddDownTask(p, false, false, nullptr);
    bool done = false;
    test::PollUntil(
        [&] {
            for (const TDMEvent& e : dm->TakeEvents())
                done |= e.Kind == TDMEvent::TKind::TaskFinished;
            return done;
        },
        600s);
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = ProcessCpuSeconds(service.Pid()) - cpuBefore;
    if (!done) r.wall = -1;
    return r;
}

void endToEnd(uint64_t mib, int rounds) {
    test::TempFolder root;
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "big.bin", mib << 20);
    const std::string url = nginx.Url("/files/big.bin");
    const std::vector<Program> services = programs();
    std::vector<std::string> names;
    for (const Program& p : services)
        names.push_back(p.name);
    names.push_back("curl -o");
    names.push_back("aria2c -x5");
    const int count = int(names.size());
    std::vector<std::vector<double>> wall(names.size()), cpu(names.size());
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < count; ++k) {
            const int which = (k + round) % count;
            const fs::path out = root.path() / ("out" + std::to_string(which));
            fs::remove_all(out);
            fs::create_directories(out);
            Run r;
            if (which < int(services.size()))
                r = throughService(services[size_t(which)], url);
            else if (which == int(services.size()))
                r = timeProgram({"curl", "-s", "-o", (out / "big.bin").string(), url});
            else
                r = timeProgram({"aria2c", "-q", "-x5", "-s5", "--allow-overwrite=true", "-d", out.string(),
                                 "-o", "big.bin", url});
            wall[size_t(which)].push_back(r.wall);
            cpu[size_t(which)].push_back(r.cpu);
            fs::remove_all(out);
        }
    }
    for (int k = 0; k < count; ++k)
        std::printf("%lu MiB via %-10s: wall median %.2f s, CPU median %.2f s\n", (unsigned long)mib,
                    names[size_t(k)].c_str(), median(wall[size_t(k)]), median(cpu[size_t(k)]));
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const bool idleOnly = argc > 4 && std::string(argv[4]) == "idle";
    setenv("SORREL_LOOPBACK_ONLY", "1", 1);
    const std::vector<Program> services = programs();
    if (!idleOnly)
        for (int round = 0; round < (services.size() > 1 ? 2 : 1); ++round)
            for (size_t k = 0; k < services.size(); ++k)
                latencyAndStop(services[(k + size_t(round)) % services.size()]);
    // Three periods of a third each, so a change in the machine's load falls on every subject.
    idleBeside(services, std::max(1, idleSeconds / 3), 3);
    if (mib > 0 && !idleOnly) endToEnd(mib, rounds);
    return 0;
}
