// The server session against the servers stand-in on loopback, side by side in one run:
// - start-up to logged in (user id, server list, login) beside three bare request/reply round trips of
//   the same sizes over the same transport, alternating which goes first; medians;
// - bytes on the wire per keep-alive round (framed heads included, IP and UDP heads shown apart);
// - CPU time of the whole process per second while the keep-alive thread waits between rounds, beside
//   the transport alone.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/SystemOptionUnit.h"
#include "common/UDPClientClass.h"
#include "service/session/KeepLiveThread.h"
#include "service/session/ServerAddrManager.h"
#include "service/session/ServerSession.h"
#include "tests/support/StandinProcess.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace sorrel;
using Clock = std::chrono::steady_clock;

const uint8_t kMachineId[20] = {7};

struct THost : TServerSessionHost {
    void ApplySettings() override {}
    void NotifyUI(uint16_t, uint32_t, const std::string&, uint32_t) override {}
};

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct TTransport {
    TUDPClient udp;
    explicit TTransport(int32_t port) {
        udp.BindAddress = htonl(INADDR_LOOPBACK);
        udp.SetDefaultPort(port);
        udp.SetActive(true);
    }
};

// One service's session parts in a folder of its own.
struct TParts {
    TParts(const std::string& folder, const test::TStandinProcess& servers, TUDPClient& udp)
        : settings(folder + "/Syscfg.ini", TSettingsOwner::Service), book(folder + "/Bootstap.dat") {
        settings.RIP = servers.Address;
        settings.RPort = servers.Port;
        session = std::make_unique<TServerSession>(host, udp, settings, book, kMachineId, nullptr);
    }
    THost host;
    TSystemParam settings;
    TServerAddrManager book;
    std::unique_ptr<TServerSession> session;
};

double startUpMs(const test::TempFolder& dir, int round, const test::TStandinProcess& servers,
                 TUDPClient& udp) {
    const std::string folder = dir / ("s" + std::to_string(round));
    std::filesystem::create_directories(folder);
    TParts parts(folder, servers, udp);
    const auto start = Clock::now();
    parts.session->StartUp();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!parts.session->Online()) std::fprintf(stderr, "round %d did not log in\n", round);
    return ms;
}

double bareMs(const test::TStandinProcess& servers, TUDPClient& udp) {
    const uint32_t ip = inet_addr(servers.Address.c_str());
    uint8_t reply[1400];
    int32_t length = 0;
    uint8_t getId[31] = {1};
    uint8_t list[10] = {6};
    uint8_t login[46] = {2};
    const auto start = Clock::now();
    udp.SendAndWait(ip, servers.Port, getId, sizeof getId, reply, sizeof reply, length, 0, 0, 5000);
    udp.SendAndWait(ip, servers.Port, list, sizeof list, reply, sizeof reply, length, 0, 0, 5000);
    login[4] = 1;  // a user id, so the stand-in answers
    udp.SendAndWait(ip, servers.Port, login, sizeof login, reply, sizeof reply, length, 0, 0, 5000);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sizes of the keep-alive request and its reply as the stand-in logged them.
std::pair<int, int> keepAliveSizes(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    int request = 0, reply = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, peer, code, length;
        std::getline(f, kind, '\t');
        std::getline(f, peer, '\t');
        std::getline(f, code, '\t');
        std::getline(f, length, '\t');
        if (code != "4") continue;
        if (kind == "RECV") request = std::stoi(length);
        if (kind == "REPLY") reply = std::stoi(length);
    }
    return {request, reply};
}

}  // namespace

int main() {
    test::TempFolder dir;
    test::ScopedEnv registry{"SORREL_REGISTRY_DIR", dir / "registry"};
    test::ScopedEnv downloads{"XDG_DOWNLOAD_DIR", dir / "downloads"};
    test::TStandinProcess servers(SORREL_STANDIN_SERVERS,
                                  {"--bind", "127.0.0.1", "--port", "0", "--log", dir / "log"});
    TTransport transport(26000 + getpid() % 10000);
    TUDPClient& udp = transport.udp;

    constexpr int kRounds = 21;
    std::vector<double> session, bare;
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
            session.push_back(startUpMs(dir, i, servers, udp));
            bare.push_back(bareMs(servers, udp));
        } else {
            bare.push_back(bareMs(servers, udp));
            session.push_back(startUpMs(dir, i, servers, udp));
        }
    }
    std::printf(
        "start-up to logged in: median %.3f ms; three bare round trips: median %.3f ms (ratio %.2f)\n",
        median(session), median(bare), median(session) / median(bare));

    // One keep-alive round of a logged-in session.
    std::filesystem::create_directories(dir / "ka");
    TParts parts(dir / "ka", servers, udp);
    parts.session->StartUp();
    parts.session->KeepAlive();
    const auto [request, reply] = keepAliveSizes(dir / "log");
    constexpr int kHead = TUDPClient::kHeadSize, kIpUdp = 28;
    std::printf(
        "keep-alive round: request %d + reply %d body bytes; %d framed bytes; %d bytes with IP/UDP heads\n",
        request, reply, request + reply + 2 * kHead, request + reply + 2 * (kHead + kIpUdp));

    // Idle CPU: the transport alone, then with the keep-alive thread between rounds, twice each.
    auto cpuPerSecond = [](std::chrono::milliseconds span) {
        const double before = processCpuMs();
        std::this_thread::sleep_for(span);
        return (processCpuMs() - before) / (span.count() / 1000.0);
    };
    std::vector<double> alone, running;
    for (int i = 0; i < 2; ++i) {
        alone.push_back(cpuPerSecond(std::chrono::milliseconds(3000)));
        TKeepLiveThread thread(*parts.session, nullptr);
        thread.Start();
        while (thread.Rounds() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.push_back(cpuPerSecond(std::chrono::milliseconds(3000)));
    }
    std::printf("idle CPU: transport alone %.3f ms/s, with the keep-alive thread waiting %.3f ms/s\n",
                median(alone), median(running));
    return 0;
}
