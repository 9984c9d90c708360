// sorrel-standin-web: the net-disk web service on a loopback address, for tests and local runs.
//   sorrel-standin-web [--bind 127.0.0.1] [--port 6780] [--config FILE] [--log FILE]
//                      [--tls-cert FILE --tls-key FILE]
// Port 0 picks a free port; the first line on stdout says where it listens. SIGTERM stops it. With a
// certificate and key it answers https only.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/ErrorText.h"
#include "platform/UniqueFd.h"
#include "standins/StandinSupport.h"
#include "standins/WebStandin.h"

using namespace sorrel::standin;
using sorrel::TUniqueFd;

namespace {

// Port used when --port is absent; port 0 instead lets the kernel pick one, which is read back
// with getsockname below.
constexpr uint16_t kDefaultPort = 6780;
// Bounds each read: plain reads poll for this long, and TLS sockets get it as a receive time-out
// in whole seconds (5 here).
constexpr int kReadTimeoutMs = 5000;
// Caps both the bytes buffered for one request and a declared Content-Length at 1 MiB (1048576);
// past either, the connection is dropped without an answer.
constexpr size_t kMaxRequest = 1 << 20;

// Reason phrase for the status line; a status missing from this table still gets a well-formed
// line, e.g. 302 gives "HTTP/1.1 302 Status".
const char* reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// One accepted connection, plain or TLS; every read waits at most kReadTimeoutMs.
class TConnection {
public:
    // For TLS the handshake runs here, before any request is read, and the receive time-out also
    // bounds a client that connects and never speaks. A failed handshake frees the session and
    // marks the connection not ready.
    TConnection(int fd, SSL_CTX* tls) : fd_(fd) {
        if (tls == nullptr) return;
        timeval limit{kReadTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssl_.reset(SSL_new(tls));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1 || SSL_accept(ssl_.get()) != 1) {
            ssl_.reset();
            failed_ = true;
        }
    }
    // False when the TLS handshake failed (a plain request on the https port, say).
    bool Ready() const { return !failed_; }
    // Returns the bytes read, or 0 or less on end, error or time-out; the plain path returns -1
    // when poll sees nothing within kReadTimeoutMs.
    ssize_t Read(char* buffer, size_t size) {
        if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kReadTimeoutMs) <= 0) return -1;
        return recv(fd_, buffer, size, 0);
    }
    // Loops because send and SSL_write may take only part of the data; MSG_NOSIGNAL makes a closed
    // peer a false return instead of a SIGPIPE.
    bool SendAll(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n =
                ssl_ ? SSL_write(ssl_.get(), data.data() + sent, static_cast<int>(data.size() - sent))
                     : send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends the TLS close notice, then ends the write side so the client sees the end of the
    // reply; the descriptor itself is closed by the TUniqueFd that serve owns.
    void Close() {
        if (ssl_) SSL_shutdown(ssl_.get());
        shutdown(fd_, SHUT_WR);
    }

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    int fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool failed_ = false;
};

// Reads one request: head up to the blank line, then Content-Length bytes of body.
bool readRequest(TConnection& connection, THttpRequest& request, bool& notHttp) {
    std::string data;
    size_t headEnd = std::string::npos;
    size_t bodyLength = 0;
    char buffer[4096];
    for (;;) {
        // Stops once the head, its four-byte blank line and the declared body are all buffered;
        // e.g. a blank line found at index 40 with Content-Length 3 needs 47 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) break;
        const ssize_t n = connection.Read(buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        // Anything but a request line (a TLS hello, say) is refused at once, so the caller's fallback
        // starts without waiting for a time-out.
        if (data[0] < 'A' || data[0] > 'Z') {
            notHttp = true;
            return false;
        }
        // Checked after every append, so a client that never sends the blank line is cut off at
        // kMaxRequest.
        if (data.size() > kMaxRequest) return false;
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            size_t lineEnd = data.find("\r\n");
            const std::string first = data.substr(0, lineEnd);
            // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1"
            // gives Method GET and Target "/a b"; a line with a single space fails.
            const size_t s1 = first.find(' '), s2 = first.rfind(' ');
            if (s1 == std::string::npos || s2 == s1) return false;
            request.Method = first.substr(0, s1);
            request.Target = first.substr(s1 + 1, s2 - s1 - 1);
            // Walks the header lines after the request line; the last one ends at headEnd itself,
            // which ends the loop. Lines without a colon are skipped, and names are lower-cased so
            // Header lookups match any case.
            while (lineEnd < headEnd) {
                const size_t next = data.find("\r\n", lineEnd + 2);
                const std::string line = data.substr(lineEnd + 2, next - lineEnd - 2);
                if (const size_t colon = line.find(':'); colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (char& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(" \t"));
                    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                        value.pop_back();
                    request.Headers[name] = value;
                }
                lineEnd = next;
            }
            const std::string length = request.Header("content-length");
            // A missing or non-numeric Content-Length counts as no body, since strtoull then gives
            // 0.
            bodyLength = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
            if (bodyLength > kMaxRequest) return false;
        }
    }
    request.Body = data.substr(headEnd + 4, bodyLength);
    return true;
}

// Handles one connection from start to end on a worker thread: one request, at most one answer,
// then close; taking the socket by value closes it on every return path.
void serve(TUniqueFd socket, std::string peer, TWebStandin& web, TRequestLog& log, int stopFd, SSL_CTX* tls) {
    TConnection connection(socket.Get(), tls);
    THttpRequest request;
    request.PeerAddress = std::move(peer);
    if (!connection.Ready()) {
        log.Line("REFUSED\t" + request.PeerAddress + "\tno TLS handshake");
        return;
    }
    bool notHttp = false;
    // Only a non-HTTP start is logged; time-outs, oversize and malformed requests end without a
    // log line.
    if (!readRequest(connection, request, notHttp)) {
        if (notHttp) log.Line("REFUSED\t" + request.PeerAddress + "\tnot HTTP");
        return;
    }
    log.Line("REQUEST\t" + request.PeerAddress + "\t" + EscapeLogField(request.Method) + "\t" +
             EscapeLogField(request.Target) + "\t" + EscapeLogField(request.Header("host")) + "\t" +
             EscapeLogField(request.Header("cookie")) + "\t" + EscapeLogField(request.Body));
    const THttpResponse response = web.Handle(request);
    if (response.DelayMs > 0) {
        // The stop descriptor stays readable once a stop signal came, so a stop ends the wait at once.
        pollfd p{stopFd, POLLIN, 0};
        poll(&p, 1, response.DelayMs);
    }
    // A silent response sends nothing at all before the close.
    if (!response.Silent) {
        std::string head =
            "HTTP/1.1 " + std::to_string(response.Status) + " " + reasonOf(response.Status) + "\r\n";
        head += "Content-Type: " + response.ContentType + "\r\n";
        // Content-Length comes from the full body before the HEAD and truncation cuts, so HEAD
        // announces the length it would send, and a body of 100 with TruncateAt 10 sends 10 bytes
        // under Content-Length: 100.
        head += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
        if (!response.SetCookie.empty()) head += "Set-Cookie: " + response.SetCookie + "\r\n";
        if (!response.Location.empty()) head += "Location: " + response.Location + "\r\n";
        head += "Connection: close\r\n\r\n";
        std::string body = request.Method == "HEAD" ? std::string() : response.Body;
        if (response.TruncateAt >= 0 && static_cast<size_t>(response.TruncateAt) < body.size())
            body.resize(static_cast<size_t>(response.TruncateAt));
        connection.SendAll(head + body);
    }
    connection.Close();
}

// The thread sets done as its last step; only the accept loop reads it and joins, on the same
// thread that assigned the thread member.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

int main(int argc, char** argv) {
    TStandinOptions options;
    if (!ParseStandinOptions(argc, argv, kDefaultPort, options)) return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = options.address;
    const long port = options.port;
    const std::string bind = inet_ntoa(options.address);
    const std::string& config = options.config;
    const std::string& logFile = options.logFile;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int stopFd = InstallStopSignals();
    TUniqueFd listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int listener = listening.Get();
    const int yes = 1;
    // Lets a restarted process bind the port again while earlier connections on it still linger.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listener < 0 || stopFd < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::fprintf(stderr, "cannot listen on %s:%ld: %s\n", bind.c_str(), port,
                     sorrel::ErrorText(errno).c_str());
        return 1;
    }
    socklen_t length = sizeof address;
    // Reads back the bound address so that with port 0 the port actually given is the one
    // announced.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // Stays null without --tls-cert, which makes every connection plain.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
    if (!options.tlsCert.empty()) {
        tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!tls || SSL_CTX_use_certificate_chain_file(tls.get(), options.tlsCert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls.get(), options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "cannot load the TLS certificate or key\n");
            return 1;
        }
    }
    TWebStandin web(config);
    TRequestLog log(logFile);
    // Announced only after listening and loading the certificate and settings, so a reader of
    // stdout can connect at once.
    AnnounceListening(address.sin_addr, ntohs(address.sin_port));

    // A list keeps each Worker at a fixed address while others are added and removed, which
    // matters because each thread holds a reference to its own entry.
    std::list<Worker> workers;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // The one-second time-out lets finished workers be reaped even while no connection comes.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        // A stop wins over a pending connection.
        if (fds[1].revents) break;
        workers.remove_if([](Worker& w) {
            if (!w.done) return false;
            w.thread.join();
            return true;
        });
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char peerText[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
        Worker& worker = workers.emplace_back();
        worker.thread = std::thread([connection = TUniqueFd(fd), peerText = std::string(peerText), &web, &log,
                                     &worker, stopFd, context = tls.get()]() mutable {
            serve(std::move(connection), peerText, web, log, stopFd, context);
            worker.done = true;
        });
    }
    // Closes the listener first so no more connections queue, then waits for every worker; one
    // sleeping on a response delay wakes on the stop descriptor.
    listening.Reset();
    for (Worker& w : workers)
        w.thread.join();
    return 0;
}
