// A second process for the transport tests: answers every request with its body reversed (up to
// the 8192 bytes a reply can hold), and on
// "push <n>" sends the requester an n-byte message of its own. Prints "ready <port>" once bound and
// ends on "quit" or when its standard input closes.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/UDPClientClass.h"

using namespace sorrel;

namespace {

// A port on 127.0.0.1 that the kernel hands out as free now (0 when none).
int freshPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::atomic<bool> quit{false};
    int quitPipe[2];
    if (::pipe(quitPipe) != 0) return 2;

    TUDPClient transport;
    transport.UserID = 424242;
    transport.ServerMode = true;
    transport.SetDefaultPort(std::atoi(argv[1]));
    transport.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& d) {
        const std::string body(reinterpret_cast<const char*>(d.Body), d.BodyLength);
        if (body == "quit") {
            quit = true;
            if (::write(quitPipe[1], "q", 1) < 0) std::abort();
            return;
        }
        if (body.rfind("push ", 0) == 0) {
            const int n = std::atoi(body.c_str() + 5);
            std::string message(n, '\0');
            for (int i = 0; i < n; ++i)
                message[i] = static_cast<char>(i * 7 + 3);
            transport.SendData(d.PeerIP, d.PeerPort, message.data(), n);
        }
        if (d.Flag & 1) {
            const int n = std::min(d.BodyLength, TUDPClient::kReplyCapacity);
            for (int i = 0; i < n; ++i)
                d.ReplyBuffer[i] = d.Body[d.BodyLength - 1 - i];
            d.ReplyLength = n;
        }
    };
    // The port given was free a moment ago; another socket may have taken it since: then another.
    for (int attempt = 1;; ++attempt) {
        try {
            transport.SetActive(true);
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            if (attempt == 20) return 1;
            transport.SetDefaultPort(freshPort());
        }
    }
    std::printf("ready %d\n", transport.DefaultPort());
    std::fflush(stdout);

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {quitPipe[0], POLLIN, 0}};
    while (!quit) {
        if (::poll(fds, 2, -1) < 0) break;
        if (fds[0].revents) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
    }
    transport.SetActive(false);
    return 0;
}
