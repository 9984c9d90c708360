// SorrelSrv from exec to its first answered client command, with the servers stand-in answering and
// with it silent to every session request (user id, list, login at 5 s an attempt), side by side,
// alternating which goes first; also exec to logged in. The goal: the command port answers the client
// at once, whatever the session does.
//   bench_session_startup [rounds, default 3]
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/ServiceStart.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"

namespace {

using namespace sorrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Whether something holds the UDP port on 127.0.0.1 now, read from /proc so the probe never takes the
// port from the service (a probing bind made it move on to the next port).
bool portTaken(uint16_t port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line))
        if (line.find(wanted) != std::string::npos) return true;
    return false;
}

bool loggedIn(const fs::path& log) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("REPLY\t") && line.find("\t2\t") != std::string::npos) return true;
    return false;
}

struct TResult {
    double answered = -1, loggedIn = -1;
};

TResult oneStart(bool silent, int round) {
    test::TempFolder root;
    std::ofstream(root / "servers.ini")
        << (silent ? "[cmd.1]\nSilent=1\n[cmd.6]\nSilent=1\n[cmd.2]\nSilent=1\n" : "");
    test::TStandinProcess servers(SORREL_STANDIN_SERVERS,
                                  {"--bind", "127.0.0.1", "--port", "0", "--config", root / "servers.ini",
                                   "--log", root / "servers.log"});
    const uint16_t servicePort =
        test::WriteServiceSettings(root.path(), {"127.0.0.1", servers.Address, servers.Port});
    TDM dm(test::ClientConfigFor(
        (root.path() / "data").string()));  // reads the service's port from the settings above
    TResult result;
    const auto start = Clock::now();
    test::ServiceProcess service(root.path());
    const auto deadline = start + std::chrono::seconds(60);
    while (Clock::now() < deadline && (result.answered < 0 || (!silent && result.loggedIn < 0))) {
        // A request sent before the port is bound waits out its four tries: ask once it is bound.
        if (result.answered < 0 && portTaken(servicePort) && dm.GetTaskCount() >= 0)
            result.answered = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!silent && result.loggedIn < 0 && loggedIn(root / "servers.log"))
            result.loggedIn = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (result.answered < 0)
        std::fprintf(stderr, "no answer; port %u %s; service log:\n%s\n", servicePort,
                     portTaken(servicePort) ? "taken" : "free", service.LogText().c_str());
    std::fprintf(stderr, "round %d %s: answered %.1f ms, logged in %.1f ms\n", round,
                 silent ? "silent" : "answering", result.answered, result.loggedIn);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<double> answeringCmd, answeringLogin, silentCmd;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool silent = (i + k) % 2 == 1;
            const TResult r = oneStart(silent, i);
            (silent ? silentCmd : answeringCmd).push_back(r.answered);
            if (!silent) answeringLogin.push_back(r.loggedIn);
        }
    }
    std::printf(
        "exec to first answered command: servers answering %.1f ms, servers silent %.1f ms (median of %d)\n",
        median(answeringCmd), median(silentCmd), rounds);
    std::printf("exec to logged in with the servers answering: %.1f ms\n", median(answeringLogin));
    return 0;
}
