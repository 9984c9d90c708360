// A flood of client commands at the real SorrelSrv holding tasks, one command code at a time (or all
// mixed, with adds), as fast as the loopback takes them: the service's resident memory before, after and
// a while after each flood, how late a task count (207) is answered during it, and how long the service
// takes to end after SIGTERM at the flood's end.
//
//   bench_command_flood [commands per code, default 200000] [codes, e.g. 203,204; default every code]
//                       [mix: the codes interleaved in one flood instead of one flood each]
//                       [pause after every 64 commands in microseconds, default 200]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/ClientCommandCodes.h"
#include "common/CmdStreamClass.h"
#include "common/DanteServer.h"
#include "common/UDPClientClass.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace {

using namespace sorrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A body for the code: its head, then random words (handles among the listed ones half the time).
std::vector<uint8_t> randomBody(uint16_t code, const std::vector<uint32_t>& handles, std::mt19937& random) {
    std::vector<uint8_t> out(96);
    TCmdStream s;
    s.SetWriteBuffer(out.data(), static_cast<int32_t>(out.size()));
    s.WriteWord(code);
    s.WriteWord(0);
    const uint32_t handle =
        !handles.empty() && random() % 2 ? handles[random() % handles.size()] : random() % 300;
    s.WriteDWord(handle);
    if (code == CMD_ADD_TASK) {
        for (int i = 0; i < 47; ++i)
            s.WriteByte(0);
        s.WriteString("http://127.0.0.1:9/f" + std::to_string(random() % 50) + ".bin");
    } else {
        s.WriteDWord(random() % 4);
        s.WriteDWord(random());
    }
    out.resize(static_cast<size_t>(s.Size()));
    // Now and then random bytes behind the fixed part.
    if (random() % 4 == 0)
        for (uint32_t n = random() % 64; n > 0; --n)
            out.push_back(static_cast<uint8_t>(random()));
    return out;
}

struct TFloodResult {
    long before = 0, after = 0, settled = 0;
    double worstCountMs = 0;
    int countsUnanswered = 0;
};

TFloodResult flood(test::ServiceProcess& service, TDM& dm, const std::vector<uint16_t>& codes, int commands,
                   const std::vector<uint32_t>& handles, std::chrono::microseconds pause) {
    TFloodResult result;
    result.before = residentKiB(service.Pid());
    TUDPClient sender;
    sender.UserID = 4242;
    sender.LocalAddresses = [] { return std::vector<uint32_t>{test::LoopbackIP()}; };
    sender.UsedMulIPBind = true;
    sender.SetDefaultPort(test::FreeUdpPort());
    sender.SetActive(true);
    const uint16_t port = dm.ServicePort();
    std::atomic<bool> done{false};
    // 207 asked once every 50 ms through the client's own module while the flood runs.
    std::thread asker([&] {
        while (!done.load()) {
            const auto start = Clock::now();
            const bool answered = dm.GetTaskCount() >= 0;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!answered) ++result.countsUnanswered;
            result.worstCountMs = std::max(result.worstCountMs, ms);
            std::this_thread::sleep_for(50ms);
        }
    });
    std::mt19937 random(7);
    for (int i = 0; i < commands; ++i) {
        const std::vector<uint8_t> body = randomBody(codes[i % codes.size()], handles, random);
        sender.SendMessage(test::LoopbackIP(), port, body.data(), static_cast<int32_t>(body.size()), 1,
                           uint32_t(i + 1), 0);
        // Now and then a breath, so the socket's buffer is not simply overrun.
        if (i % 64 == 63) std::this_thread::sleep_for(pause);
    }
    result.after = residentKiB(service.Pid());
    std::this_thread::sleep_for(3s);
    done.store(true);
    asker.join();
    result.settled = residentKiB(service.Pid());
    sender.SetActive(false);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int commands = argc > 1 ? std::atoi(argv[1]) : 200000;
    std::vector<uint16_t> codes;
    if (argc > 2) {
        std::stringstream list(argv[2]);
        for (std::string code; std::getline(list, code, ',');)
            codes.push_back(static_cast<uint16_t>(std::stoi(code)));
    } else {
        for (uint16_t c = CMD_ADD_TASK; c <= CMD_GET_FINISHED_TASK_RECORD; ++c)
            if (c != CMD_NOTIFY && c != CMD_RELOAD_SETTINGS) codes.push_back(c);
    }
    std::printf("%-8s %10s %10s %10s %12s %10s\n", "code", "RSS KiB", "after", "3 s later", "worst 207 ms",
                "unanswered");
    const bool mixed = argc > 3 && std::string(argv[3]) == "mix";
    const std::chrono::microseconds pause(argc > 4 ? std::atoi(argv[4]) : 200);
    std::vector<std::vector<uint16_t>> floods;
    if (mixed)
        floods.push_back(codes);
    else
        for (uint16_t code : codes)
            floods.push_back({code});
    for (const std::vector<uint16_t>& mix : floods) {
        const unsigned code = mix.size() == 1 ? mix[0] : 0;
        test::TempFolder root;
        test::WriteServiceSettings(root.path());
        test::ServiceProcess service(root.path());
        if (!service.WaitRunning()) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        auto dm = test::ConnectClient(service);
        std::vector<uint32_t> handles;
        for (int i = 0; i < 20; ++i) {
            TDownTaskParam param;
            param.MainUrl = "http://127.0.0.1:9/t" + std::to_string(i) + ".bin";
            int32_t handle = 0;
            if (dm->AddDownTask(param, false, false, &handle) && handle > 0)
                handles.push_back(uint32_t(handle));
        }
        const TFloodResult r = flood(service, *dm, mix, commands, handles, pause);
        const auto stopAt = Clock::now();
        service.Signal(SIGTERM);
        int status = 0;
        const bool ended = service.WaitExit(60s, status);
        const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();
        std::printf("%-8u %10ld %10ld %10ld %12.1f %10d  stop %s %.0f ms\n", code, r.before, r.after,
                    r.settled, r.worstCountMs, r.countsUnanswered, ended ? "in" : "NOT in", stopMs);
        std::fflush(stdout);
    }
    return 0;
}
