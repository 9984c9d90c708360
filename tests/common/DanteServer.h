// Test support for the UDP tests: loopback addresses, free UDP ports, and dante, the SOCKS5 server
// with a UDP relay, started on 127.0.0.1 with a temporary configuration.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/TestServers.h"

namespace sorrel::test {

// 127.0.0.last in network byte order.
inline uint32_t LoopbackIP(int last = 1) {
    return htonl(0x7F000000u | static_cast<uint32_t>(last));
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = LoopbackIP();
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free UDP port");
    return ntohs(a.sin_port);
}

// dante allowing CONNECT and UDP ASSOCIATE within loopback, without authentication.
class DanteServer {
public:
    DanteServer() : port_(FreePort()) {
        const fs::path d = dir_.path();
        WriteFile(d / "danted.conf",
                  "logoutput: " + (d / "danted.log").string() +
                      "\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                      "\nexternal: lo\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                      "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                      "command: bind connect udpassociate udpreply }\n");
        const fs::path log = d / "stderr.log";
        process_ = ChildProcess({"/usr/sbin/danted", "-f", (d / "danted.conf").string(), "-p",
                                 (d / "danted.pid").string(), "-N", "1"},
                                log);
        WaitForPort(port_, process_, d / "danted.log");
    }
    uint16_t Port() const { return port_; }

private:
    TempFolder dir_;
    uint16_t port_;
    ChildProcess process_;
};

}  // namespace sorrel::test
