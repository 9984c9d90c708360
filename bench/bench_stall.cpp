// What slow work costs the commands, and what an idle service costs the machine, SorrelSrv as a process:
//   latency  the task-count request's answer time (p50/p99, raw requests every 10 ms) while 10 tasks
//            download from nginx (5 running, at 4 MB/s each), with one task stopped, moved and deleted (and a
//            new one added) every second, beside the same run without those operations; the order alternates
//            each round. Beside both, in the same runs, a bare UDP echo thread of this process probed the
//            same way: the machine's own floor. Goals: busy/quiet p99 ratio at most 1.3, the busy p99
//            within 2 x the floor's, max under 50 ms. Beside the count, the first row's text (command 206,
//            which takes that task's lock) asked the same way: its max shows how long a task's lock is held
//            (goal: max under 50 ms).
//   ops      in the busy runs, how long the stop, the move and the delete take to be answered: the move
//            by its reply; the stop until the task reads stopped, the delete until the count drops (both
//            are answered by nothing else), each asked at once and again until then (goal: p99 under 5 ms)
//   idle     CPU time of an idle SorrelSrv beside an idle `aria2c --enable-rpc`, measured in turns in
//            one run from the threads' scheduler statistics (nanoseconds) (goal: at most 2 x aria2's)
// Usage: bench_stall [latency seconds per run, default 10] [idle seconds per turn, default 20]
//                    [nginx location the downloads use: slow (4 MB/s each, the default) or rate20 (20 MB/s)]
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/ClientCommandCodes.h"
#include "common/RawUdp.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

using namespace sorrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// CPU nanoseconds of every live thread of a process (its scheduler statistics).
double threadsCpuSeconds(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::ifstream in(entry.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += double(ns) / 1e9;
    }
    return total;
}

// A sparse file nginx serves: reads as zeros, costs no disk.
void sparseFile(const fs::path& file, uint64_t size) {
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);
}

// The floor: a thread of this process that sends every datagram back as it came.
class EchoThread {
public:
    EchoThread() : thread_([this] { run(); }) {}
    ~EchoThread() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return socket_.Port(); }

private:
    void run() {
        uint8_t buffer[2048];
        while (!stop_.load()) {
            pollfd p{socket_.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(socket_.Fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) ::sendto(socket_.Fd(), buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    test::RawUdp socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Samples {
    std::vector<double> quiet, busy, floorQuiet, floorBusy, rowQuiet, rowBusy, stop, move, remove;
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Asks again at once until `done` or 2000 ms; the time from `start` until then.
template <typename Done>
double untilDone(Clock::time_point start, Done done) {
    while (!done())
        if (msSince(start) >= 2000) return 2000;
    return msSince(start);
}

// One request as raw datagrams (by default the task count), each timed from send to answer (2000 ms
// for none).
class Probe {
public:
    explicit Probe(uint16_t port, test::Bytes body = {uint8_t(CMD_GET_TASK_COUNT & 0xFF),
                                                      uint8_t(CMD_GET_TASK_COUNT >> 8), 0, 0})
        : port_(port), body_(std::move(body)) {}
    double AskMs() {
        const test::Bytes& body = body_;
        const uint32_t seq = ++sequence_;
        const auto start = Clock::now();
        socket_.SendTo(htonl(INADDR_LOOPBACK), port_, test::Frame({1, 1, 4242, seq, 1, 0, body}));
        for (;;) {
            const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (waited >= 2000) return 2000;
            auto answer = socket_.Receive(int(2000 - waited) + 1);
            if (!answer) return 2000;
            auto frame = test::Unframe(answer->data);
            if (frame && frame->sequence == seq)
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    }

private:
    uint16_t port_;
    test::Bytes body_;
    uint32_t sequence_ = 1;
    test::RawUdp socket_;
};

void latencyRun(bool operations, int seconds, const std::string& location, Samples& samples) {
    std::vector<double>& into = operations ? samples.busy : samples.quiet;
    std::vector<double>& floor = operations ? samples.floorBusy : samples.floorQuiet;
    std::vector<double>& rows = operations ? samples.rowBusy : samples.rowQuiet;
    EchoThread echo;
    test::TempFolder root;
    const uint16_t port = test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    for (int i = 0; i < 400; ++i)
        sparseFile(nginx.www() / ("f" + std::to_string(i) + ".bin"), 2ull << 30);
    test::ServiceProcess service(root.path());
    if (!service.WaitRunning()) {
        std::printf("service did not start: %s\n", service.LogText().c_str());
        return;
    }
    auto dm = test::ConnectClient(service);
    // The running limit is 5 by default: 10 tasks, 5 downloading and 5 waiting for a slot.
    int next = 0;
    std::vector<uint32_t> handles;
    auto add = [&] {
        TDownTaskParam p;
        p.MainUrl = nginx.Url("/" + location + "/f" + std::to_string(next++) + ".bin");
        int32_t handle = 0;
        if (dm->AddDownTask(p, false, false, &handle) && handle > 0) handles.push_back(uint32_t(handle));
    };
    for (int i = 0; i < 10; ++i)
        add();
    test::PollUntil([&] { return dm->GetRunningCount() >= 5; }, 30s);
    std::this_thread::sleep_for(3s);  // data in the files, so stops and deletes have something to sync
    Probe probe(port);
    Probe echoProbe(echo.Port());
    // The first row's text: index 0 as a 4-byte integer after the head.
    Probe rowProbe(port, {uint8_t(CMD_GET_TASK_INFO_BY_INDEX & 0xFF),
                          uint8_t(CMD_GET_TASK_INFO_BY_INDEX >> 8), 0, 0, 0, 0, 0, 0});
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto nextOp = Clock::now() + 1s;
    int op = 0;
    while (Clock::now() < end) {
        into.push_back(probe.AskMs());
        floor.push_back(echoProbe.AskMs());
        rows.push_back(rowProbe.AskMs());
        if (operations && Clock::now() >= nextOp && !handles.empty()) {
            nextOp += 1s;
            // One task stopped, one moved and one deleted (with its files) every second; a new task keeps
            // ten in the list. Sent as the client sends them; a stopped task is started again once its
            // stop is seen, so five keep downloading.
            const uint32_t h = handles[size_t(op++) % handles.size()];
            const auto start = Clock::now();
            switch (op % 3) {
                case 0: {
                    if (dm->GetTaskInfo(h).find("DownStatus=停止") != std::string::npos) break;
                    const auto sent = Clock::now();
                    dm->StopTask(h);
                    samples.stop.push_back(untilDone(sent, [&] {
                        return dm->GetTaskInfo(h).find("DownStatus=停止") != std::string::npos;
                    }));
                    dm->StartTask(h);
                    break;
                }
                case 1:
                    dm->MoveTask(h, 1);
                    samples.move.push_back(msSince(start));
                    break;
                default: {
                    const int32_t before = dm->GetTaskCount();
                    const auto sent = Clock::now();
                    dm->DeleteTask(h, true);
                    samples.remove.push_back(untilDone(sent, [&] { return dm->GetTaskCount() < before; }));
                    handles.erase(std::find(handles.begin(), handles.end(), h));
                    add();
                    break;
                }
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

void printRow(const char* what, const std::vector<double>& v) {
    std::printf("%-52s p50 %.3f ms  p99 %.3f ms  max %.3f ms (%zu)\n", what, percentile(v, 0.5),
                percentile(v, 0.99), percentile(v, 1.0), v.size());
}

void latency(int seconds, const std::string& location) {
    Samples s;
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < 2; ++k) {
            const bool operations = (k + round) % 2 == 1;
            latencyRun(operations, seconds, location, s);
        }
    std::printf("downloads from nginx's /%s/\n", location.c_str());
    printRow("task count answer, 10 tasks downloading:", s.quiet);
    printRow("  first row's text (206, the task's lock), same runs:", s.rowQuiet);
    printRow("  bare UDP echo thread, same runs:", s.floorQuiet);
    printRow("  with a stop, a move and a delete every second:", s.busy);
    printRow("  first row's text (206, the task's lock), same runs:", s.rowBusy);
    printRow("  bare UDP echo thread, same runs:", s.floorBusy);
    const double quiet99 = percentile(s.quiet, 0.99), busy99 = percentile(s.busy, 0.99);
    const double floor99 = percentile(s.floorBusy, 0.99);
    std::printf(
        "  busy/quiet p99 ratio %.2f (goal at most 1.3); busy p99 / echo p99 %.2f (goal at most 2); "
        "busy max %.3f ms (goal under 50)\n",
        quiet99 > 0 ? busy99 / quiet99 : 0.0, floor99 > 0 ? busy99 / floor99 : 0.0, percentile(s.busy, 1.0));
    std::printf("  first row's text max %.3f ms quiet, %.3f ms busy (goal under 50)\n",
                percentile(s.rowQuiet, 1.0), percentile(s.rowBusy, 1.0));
    printRow("stop, until the task reads stopped:", s.stop);
    printRow("move, until its answer:", s.move);
    printRow("delete, until the count drops:", s.remove);
    std::printf("  (goal: each p99 under 5 ms)\n");
}

// CPU seconds a freshly started, idle program takes over `seconds`, after a settling second.
double idleCpu(bool sorrel, int seconds) {
    test::TempFolder root;
    std::unique_ptr<test::ServiceProcess> service;
    std::unique_ptr<test::ChildProcess> aria;
    pid_t pid = -1;
    if (sorrel) {
        test::WriteServiceSettings(root.path());
        service = std::make_unique<test::ServiceProcess>(root.path());
        if (!service->WaitRunning()) return -1;
        pid = service->Pid();
    } else {
        const uint16_t port = test::FreePort();
        aria = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"aria2c", "--enable-rpc", "--rpc-listen-port=" + std::to_string(port),
                                     "--no-conf", "--enable-dht=false", "--enable-dht6=false",
                                     "--bt-enable-lpd=false", "--dir=" + root.path().string(), "-q"},
            root.path() / "aria2.log");
        test::WaitForPort(port, *aria, root.path() / "aria2.log");
        pid = aria->pid();
    }
    std::this_thread::sleep_for(1s);
    const double before = threadsCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return threadsCpuSeconds(pid) - before;
}

void idle(int seconds) {
    double sorrel = 0, aria = 0;
    // Turns alternate, so a change in the machine's load falls on both.
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < 2; ++k) {
            const bool isSorrel = (k + round) % 2 == 0;
            (isSorrel ? sorrel : aria) += idleCpu(isSorrel, seconds);
        }
    const double span = 2.0 * seconds;
    std::printf("idle %d s: SorrelSrv CPU %.4f s = %.4f %% of a core; aria2c --enable-rpc %.4f s = %.4f %%\n",
                2 * seconds, sorrel, 100 * sorrel / span, aria, 100 * aria / span);
    std::printf("  SorrelSrv / aria2c: %.2f x (goal at most 2 x)\n", aria > 0 ? sorrel / aria : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int latencySeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string location = argc > 3 ? argv[3] : "slow";
    setenv("SORREL_LOOPBACK_ONLY", "1", 1);
    if (latencySeconds > 0) latency(latencySeconds, location);
    if (idleSeconds > 0) idle(idleSeconds);
    return 0;
}
