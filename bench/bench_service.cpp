// The whole service as a user meets it: SorrelSrv started as a process, driven through the client's
// command module on loopback, with nginx serving the files.
//   latency  p50/p99 of commands 205, 206, 212 and 213 with 101 tasks listed and 5 downloads running
//   stop     command 302 to process exit with 5 downloads running
//   idle     CPU time and resident memory of a fresh idle service over a period
//   e2e      one large download through the service beside curl -o and aria2c -x5 on the same file,
//            wall and CPU seconds, the order alternating each round
// Usage: bench_service [idle seconds, default 60] [e2e MiB, default 1024] [e2e rounds, default 3]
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

void idle(const Program& program, int seconds) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path(), {}, program.path);
    if (!service.WaitRunning()) return;
    std::this_thread::sleep_for(1s);  // start-up work done
    const double before = ProcessCpuSeconds(service.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = ProcessCpuSeconds(service.Pid()) - before;
    std::printf("%s idle %d s: CPU %.3f s = %.3f %% of one core; resident %ld KiB\n", program.name.c_str(),
                seconds, used, 100.0 * used / seconds, residentKiB(service.Pid()));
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
    setenv("SORREL_LOOPBACK_ONLY", "1", 1);
    const std::vector<Program> services = programs();
    for (int round = 0; round < (services.size() > 1 ? 2 : 1); ++round)
        for (size_t k = 0; k < services.size(); ++k)
            latencyAndStop(services[(k + size_t(round)) % services.size()]);
    // Idle periods alternate too, so a change in the machine's load falls on both.
    for (int round = 0; round < 2; ++round)
        for (size_t k = 0; k < services.size(); ++k)
            idle(services[(k + size_t(round)) % services.size()], idleSeconds / 2);
    if (mib > 0) endToEnd(mib, rounds);
    return 0;
}
