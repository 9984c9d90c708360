// sorrel-standin-servers: the product's UDP servers on one loopback port, for tests and local runs.
//   sorrel-standin-servers [--bind 127.0.0.1] [--port 5100] [--config FILE] [--log FILE]
// Port 0 picks a free port; the first line on stdout says where it listens. SIGTERM stops it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/UDPClientClass.h"
#include "platform/UniqueFd.h"
#include "standins/ServersStandin.h"
#include "standins/StandinSupport.h"

using namespace sorrel;
using namespace sorrel::standin;

namespace {

constexpr uint16_t kDefaultPort = 5100;

// A UDP port free on the address right now.
uint16_t freePort(in_addr address) {
    const TUniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = probe.Get();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    TStandinOptions options;
    if (!ParseStandinOptions(argc, argv, kDefaultPort, options)) return 2;
    const in_addr address = options.address;
    const uint16_t port = options.port;
    const std::string bind = inet_ntoa(address);
    const std::string& config = options.config;
    const std::string& logFile = options.logFile;
    const int stopFd = InstallStopSignals();
    TRequestLog log(logFile);
    TUDPClient udp;
    udp.UserID = TServersStandin::kServerUserId;
    udp.ServerMode = true;
    udp.BindAddress = address.s_addr;
    udp.OnUDPClientError = [&log](const void*, const std::string& message) { log.Line("ERROR\t" + message); };
    // In server mode the transport binds exactly this port or fails, so the answers can name it.
    const uint16_t chosen = port != 0 ? port : freePort(address);
    TServersStandin servers(udp, config, log, address.s_addr, chosen);
    udp.OnUDPClientRead = [&servers](TUDPWorkThread& thread, TRecvData& data) {
        servers.OnRead(thread, data);
    };
    try {
        udp.SetDefaultPort(chosen);
        udp.SetActive(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot listen on %s:%u: %s\n", bind.c_str(), static_cast<unsigned>(chosen),
                     e.what());
        return 1;
    }
    AnnounceListening(address, static_cast<uint16_t>(udp.DefaultPort()));

    pollfd stop{stopFd, POLLIN, 0};
    while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
    udp.SetActive(false);
    return 0;
}
