/*
 * Connects a TCP client over IPv4, optionally through a SOCKS5 or HTTP CONNECT proxy and then over
 * TLS with OpenSSL, and sends and receives on it with timeouts. The socket is non-blocking: every
 * wait goes through poll on the socket together with an eventfd, so Disconnect from another thread
 * can wake a blocked connect, lookup, handshake or read. ioMutex_ serialises connecting and all
 * I/O, stateMutex_ guards the hand-over of the descriptor between Disconnect and closing, and
 * errorMutex_ guards the error text. After a connection is fully set up, mid-sized reads are
 * served from a 256 KiB read-ahead buffer. FailIo records the cause of an I/O failure, and the
 * next Fail names the step that failed and wraps that cause.
 */
#include "common/SocketClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/NameLookup.h"
#include "common/StrEnCoding.h"
#include "platform/CodePage.h"

namespace sorrel {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on the HTTP proxy's answer head; reading stops there even when no blank line has
// come.
constexpr size_t kProxyHeadLimit = 64 * 1024;
// The kernel is asked for this much at a time once a connection is set up: a gigabyte then takes a few
// thousand reads instead of a hundred thousand.
constexpr size_t kReadAheadSize = 256 * 1024;
// Smaller reads (reply lines on a control connection) go straight to the kernel, so such a connection
// never holds the large buffer.
constexpr int kReadAheadFrom = 4096;

std::string ErrorText(int error) {
    char text[256];
    return strerror_r(error, text, sizeof text);  // the GNU form returns the text to use
}

// 5000 gives "5 s"; 1500 gives "1500 ms".
std::string Seconds(uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The reason OpenSSL gives for the last failure of this thread, with a certificate's verification error
// when that was it.
std::string TlsErrorText(SSL* ssl) {
    // A certificate verification error is reported in preference to the generic error queue;
    // without an SSL object only the queue is consulted.
    const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) return "the connection ended during the handshake";
    const char* reason = ERR_reason_error_string(error);
    return reason ? reason : "error " + std::to_string(error);
}

const char* Socks5ReplyText(uint8_t code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed by its rules";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "time-out";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown reply";
    }
}

bool IsLoopback(const sockaddr_in& address) {
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

bool AllowedTarget(const sockaddr_in& address) {
    return !LoopbackOnly() || IsLoopback(address);
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has reset the
// connection and ends the process. This BIO sends with MSG_NOSIGNAL instead.
int NoSignalWrite(BIO* bio, const char* data, int count) {
    // The descriptor is carried as an integer in the BIO's data pointer, set by NoSignalSocketBio.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    // The retry flag makes OpenSSL report WANT_WRITE, so the caller polls and retries; any other
    // error leaves it clear and ends the operation.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int NoSignalRead(BIO* bio, char* data, int count) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(fd, data, static_cast<size_t>(count), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// Writes are not buffered here, so a flush succeeds at once; every other control request is
// answered with 0.
long NoSignalCtrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* NoSignalSocketMethod() {
    // The method is built once and shared by every BIO; if building it fails, every later BIO
    // creation fails as well.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sorrel socket");
        if (m) {
            BIO_meth_set_write(m, NoSignalWrite);
            BIO_meth_set_read(m, NoSignalRead);
            BIO_meth_set_ctrl(m, NoSignalCtrl);
        }
        return m;
    }();
    return method;
}

BIO* NoSignalSocketBio(int fd) {
    BIO_METHOD* method = NoSignalSocketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // No destroy callback is set, so freeing the BIO leaves the descriptor open; CloseLocked
    // closes it.
    BIO_set_init(bio, 1);
    return bio;
}

std::string Dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// Keeps CR and LF out of the CONNECT request, where they would end a header line.
bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll return at once and the caller report a time-out.
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One TLS context per extra CA file, shared by every connection of the process: reading the system's
// certificate store costs far more than a handshake, and range workers connect again and again.
SSL_CTX* SharedTlsContext(const std::string& caFile) {
    static std::mutex lock;
    // Keyed by the extra CA file path, with an empty key meaning the system store alone.
    static auto& contexts = *new std::map<std::string, SSL_CTX*>;  // kept to the end of the process
    std::lock_guard guard(lock);
    // operator[] inserts a null entry for a new key; if setting up fails, the entry stays null and
    // the next call tries again.
    SSL_CTX*& shared = contexts[caFile];
    if (!shared) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return nullptr;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Records are read from the kernel in large runs, not header and body one read each.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadSize);
        if (SSL_CTX_set_default_verify_paths(ctx) != 1 ||
            (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        shared = ctx;
    }
    // Each connection gets its own reference, dropped in CloseLocked, while the map's reference
    // keeps the context alive.
    SSL_CTX_up_ref(shared);
    return shared;
}

}  // namespace

bool LoopbackOnly() {
    const char* value = std::getenv("SORREL_LOOPBACK_ONLY");
    // Any non-empty value other than "0" turns the restriction on; the variable is read again on
    // every call.
    return value && *value && std::strcmp(value, "0") != 0;
}

// Non-blocking, so the drain loop in ResetLocked stops once the counter is empty.
TClientSocket::TClientSocket() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

std::string TClientSocket::LastError() const {
    std::lock_guard guard(errorMutex_);
    return lastError_;
}

void TClientSocket::SetLastError(std::string text) {
    std::lock_guard guard(errorMutex_);
    lastError_ = std::move(text);
    // Clears ioFailed_ so the next Fail is not wrapped around a reason that no longer applies.
    ioFailed_ = false;
}

bool TClientSocket::Fail(std::string text) {
    // A step that failed because a read or write did names the step and keeps the cause after it; a
    // reason already given stays, what follows it is its consequence.
    std::lock_guard guard(errorMutex_);
    // After FailIo("no data came within 5 s"), Fail("the SOCKS5 proxy did not answer the
    // greeting") yields "the SOCKS5 proxy did not answer the greeting (no data came within 5 s)".
    if (ioFailed_)
        lastError_ = text + " (" + lastError_ + ")";
    else if (lastError_.empty())
        lastError_ = std::move(text);
    ioFailed_ = false;
    return false;
}

// Overwrites any earlier reason, and returns -1 so int-returning I/O calls can return it directly.
int TClientSocket::FailIo(std::string text) {
    std::lock_guard guard(errorMutex_);
    lastError_ = std::move(text);
    ioFailed_ = true;
    return -1;
}

bool TClientSocket::FailSystem(const std::string& what, int error) {
    return Fail(what + ": " + ErrorText(error));
}

TClientSocket::~TClientSocket() {
    Disconnect();
}

// Runs with ioMutex_ held; draining the wake counter keeps a Disconnect aimed at the previous
// connection from failing the first wait of the new one.
void TClientSocket::ResetLocked() {
    uint64_t drained;
    while (read(wakeFd_.Get(), &drained, sizeof drained) > 0) {
    }
    broken_ = false;
    receiveTimedOut_ = false;
    readAhead_ = false;
    readPos_ = readEnd_ = 0;
    SetLastError({});
    std::lock_guard state(stateMutex_);
    CloseLocked();
}

bool TClientSocket::Connect(uint32_t connectTimeout) {
    std::lock_guard io(ioMutex_);
    ResetLocked();
    targetAddress_.clear();
    if (!OpenSocket()) return false;
    if (Stopped && Stopped()) return Fail("the connection was closed by this side");

    const TProxyType type = Proxy ? Proxy->ProxyType : ptNone;
    bool ok;
    if (type == ptSocket5) {
        ok = ConnectViaSocks5(connectTimeout);
    } else if (type == ptHTTP) {
        ok = ConnectTo(Proxy->ProxyServer, Proxy->ProxyPort, connectTimeout);
        // Through an HTTP proxy a tunnel is requested only for TLS or when asked; otherwise
        // requests go to the proxy as they are.
        if (ok && (Secure || TunnelHttpProxy)) ok = HttpProxyTunnel();
    } else {
        ok = ConnectTo(Host, Port, connectTimeout);
    }
    if (ok && Secure) ok = StartTls(connectTimeout);
    // Read-ahead stays off during the proxy handshakes, which read exact counts and must not pull
    // tunnel bytes into the buffer.
    readAhead_ = ok;
    return ok;
}

// Takes an already connected descriptor, which CloseLocked closes later; no proxy or TLS step
// runs, and the target address is known only if getpeername succeeds.
bool TClientSocket::Adopt(int fd) {
    std::lock_guard io(ioMutex_);
    ResetLocked();
    targetAddress_.clear();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) targetAddress_ = Dotted(peer);
    readAhead_ = Configure(fd);
    return readAhead_;
}

std::string TClientSocket::LocalAddress() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // fd_ is read once, since Disconnect may exchange it at any moment.
    const int fd = fd_;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    return Dotted(local);
}

bool TClientSocket::OpenSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailSystem("cannot open a socket", errno);
    // Configure stores the descriptor before setting options, so on failure it is still closed
    // later.
    return Configure(fd) || FailSystem("cannot set up the socket", errno);
}

bool TClientSocket::Configure(int fd) {
    {
        std::lock_guard state(stateMutex_);
        fd_ = fd;
    }
    int on = 1;
    linger noLinger{1, 0};  // closing resets the connection
    // Milliseconds are split into seconds and microseconds: 2500 gives 2 s and 500000 µs.
    timeval rcv{static_cast<time_t>(RecvTimeOut / 1000), static_cast<suseconds_t>(RecvTimeOut % 1000 * 1000)};
    timeval snd{static_cast<time_t>(SendTimeOut / 1000), static_cast<suseconds_t>(SendTimeOut % 1000 * 1000)};
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking makes connect return EINPROGRESS and recv or send return EAGAIN, so each wait
    // goes through WaitFor, where Disconnect can interrupt it.
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
}

// The first phase holds only stateMutex_, so it runs while another thread holds ioMutex_ in a
// blocked call; the close waits until that call has returned.
int TClientSocket::Disconnect() {
    {
        std::lock_guard state(stateMutex_);
        if (fd_ < 0) return -1;
        // Wake a call blocked on this connection in another thread before taking the connection away.
        broken_ = true;
        shutdown(fd_, SHUT_RDWR);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_.Get(), &one, sizeof one);
    }
    std::lock_guard io(ioMutex_);
    std::lock_guard state(stateMutex_);
    // Rechecked because another Disconnect or ResetLocked may have closed the connection between
    // the two locks.
    if (fd_ < 0) return -1;
    return CloseLocked();
}

int TClientSocket::CloseLocked() {
    // SSL_free also frees the BIO the connection owns; freeing ctx_ drops this connection's
    // reference, and the shared context lives on.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    // Leaves -1 in fd_ at once, so concurrent readers see the connection as closed.
    TUniqueFd owned(fd_.exchange(-1));
    if (!owned) return -1;
    return owned.Close() == 0 ? 0 : -1;
}

TClientSocket::Wait TClientSocket::WaitFor(short events, uint32_t timeoutMs) {
    const int fd = fd_;
    if (fd < 0) return Wait::Failed;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_.Get(), POLLIN, 0}};
    // The deadline is fixed before the loop, so retries after EINTR do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int n = poll(fds, 2, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        // Any event on the wake descriptor means Disconnect, even when the socket is ready too.
        if (n < 0 || fds[1].revents) return Wait::Failed;
        if (n == 0) return Wait::TimedOut;
        // Readiness includes error and hang-up: the following call reports them.
        return Wait::Ready;
    }
}

bool TClientSocket::ResolveAddress(const std::string& host, uint16_t port, sockaddr_in& address,
                                   uint32_t timeout) {
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // An empty result, from an empty host or one that cannot be converted, fails before any
    // lookup.
    const std::string name = Utf8ToOem(host);
    if (name.empty()) return Fail("cannot resolve the host name \"" + host + "\"");
    // Disconnect signals wakeFd_, which abandons a lookup still waiting for the name server.
    const TNameLookup found = LookupIPv4(name, timeout, wakeFd_.Get());
    // An all-zero address is treated as not found.
    if (found.Status == TNameLookup::TStatus::Ok && found.Addresses.front() != 0) {
        address.sin_addr.s_addr = found.Addresses.front();
        return true;
    }
    if (found.Status == TNameLookup::TStatus::Abandoned)
        return Fail("the connection was closed by this side");
    return Fail("cannot resolve the host name \"" + host + "\"");
}

bool TClientSocket::ConnectTo(const std::string& host, uint16_t port, uint32_t timeout) {
    sockaddr_in address;
    if (!ResolveAddress(host, port, address, timeout)) return false;
    const std::string where = Dotted(address) + ":" + std::to_string(port);
    if (!AllowedTarget(address)) return Fail("connections outside the loopback network are off: " + where);
    // Comparing addresses tells the target apart from a proxy, so targetAddress_ records only the
    // server's own address.
    if (&host == &Host) targetAddress_ = Dotted(address);
    const int fd = fd_;
    // A non-blocking connect may complete at once, as on loopback; usually it returns EINPROGRESS
    // and the socket becomes writable once it is done.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return FailSystem("cannot connect to " + where, errno);
    switch (WaitFor(POLLOUT, timeout)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            return Fail("no connection to " + where + " within " + Seconds(timeout));
        case Wait::Failed:
            return Fail("connecting to " + where + " was cancelled");
    }
    int error = 0;
    socklen_t len = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == ECONNREFUSED) return Fail("connection refused by " + where);
    return error == 0 || FailSystem("cannot connect to " + where, error);
}

bool TClientSocket::ConnectViaSocks5(uint32_t timeout) {
    // The proxy must be given as a dotted address; a proxy host name is not resolved.
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(Proxy->ProxyPort);
    if (inet_pton(AF_INET, Utf8ToOem(Proxy->ProxyServer).c_str(), &proxy.sin_addr) != 1)
        return Fail("the SOCKS5 proxy must be given as an IPv4 address, not \"" + Proxy->ProxyServer + "\"");
    if (!ConnectTo(Dotted(proxy), Proxy->ProxyPort, timeout)) return false;
    if (!Socks5Greeting(Proxy->BasicAuthentication)) return false;
    sockaddr_in target;
    // The target is resolved here and sent to the proxy as an IPv4 address.
    if (!ResolveAddress(Host, Port, target, timeout)) return false;
    if (!AllowedTarget(target))
        return Fail("connections outside the loopback network are off: " + Dotted(target));
    targetAddress_ = Dotted(target);
    return Socks5Connect(target);
}

bool TClientSocket::Socks5Greeting(bool withLogin) {
    // Version 5, then the number of methods, then the methods: 0 for none, 2 for user name and
    // password.
    const uint8_t plain[] = {5, 1, 0};
    const uint8_t both[] = {5, 2, 0, 2};
    const bool sent = withLogin ? SendAllLocked(both, sizeof both) : SendAllLocked(plain, sizeof plain);
    uint8_t reply[2];
    if (!sent || !ReceiveExactLocked(reply, 2)) return Fail("the SOCKS5 proxy did not answer the greeting");
    if (reply[0] != 5) return Fail("the proxy does not speak SOCKS5");
    // Either method we offered is fine: a proxy may let us in without the login we were ready to give.
    if (reply[1] == 0) return true;
    if (!withLogin || reply[1] != 2)
        return Fail("the SOCKS5 proxy accepts none of the login methods offered");
    const std::string& user = Proxy->ProxyUsername;
    const std::string& password = Proxy->ProxyPassword;
    if (user.size() > 255 || password.size() > 255)
        return Fail("the SOCKS5 user name and password may have at most 255 bytes each");
    // Version 1 of the login exchange, with user name and password each prefixed by one length
    // byte, hence the 255-byte limit.
    std::string login;
    login += '\x01';
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    if (!SendAllLocked(login.data(), login.size()) || !ReceiveExactLocked(reply, 2) || reply[1] != 0)
        return Fail("the SOCKS5 proxy refused the user name or password");
    return true;
}

bool TClientSocket::Socks5Connect(const sockaddr_in& target) {
    // Version 5, command 1 (connect), a reserved byte, address type 1 (IPv4), then address and
    // port in the network order sockaddr_in holds them.
    uint8_t request[10] = {5, 1, 0, 1};
    std::memcpy(request + 4, &target.sin_addr, 4);
    std::memcpy(request + 8, &target.sin_port, 2);
    uint8_t reply[4];
    if (!SendAllLocked(request, sizeof request) || !ReceiveExactLocked(reply, 4))
        return Fail("the SOCKS5 proxy did not answer the connect request");
    if (reply[0] != 5) return Fail("the proxy does not speak SOCKS5");
    if (reply[1] != 0)
        return Fail("the SOCKS5 proxy could not connect to " + Dotted(target) + ":" +
                    std::to_string(ntohs(target.sin_port)) + ": " + Socks5ReplyText(reply[1]));
    // The bound address follows; read exactly it, so no byte of the tunnel is taken with it.
    size_t rest;
    // Address type 1 is IPv4, 4 is IPv6, and 3 is a name preceded by its length byte; two port
    // bytes follow each; bound holds the largest case, 255 + 2.
    switch (reply[3]) {
        case 1:
            rest = 4 + 2;
            break;
        case 4:
            rest = 16 + 2;
            break;
        case 3: {
            uint8_t length;
            if (!ReceiveExactLocked(&length, 1)) return false;
            rest = length + 2u;
            break;
        }
        default:
            return Fail("the SOCKS5 proxy sent a malformed answer");
    }
    uint8_t bound[257];
    return ReceiveExactLocked(bound, rest) || Fail("the SOCKS5 proxy sent a malformed answer");
}

bool TClientSocket::HttpProxyTunnel() {
    if (HasLineBreak(Host) || Host.empty()) return Fail("the host name is empty or holds a line break");
    const std::string authority = Host + ":" + std::to_string(Port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (Proxy->BasicAuthentication) {
        const std::string credentials = Proxy->ProxyUsername + ":" + Proxy->ProxyPassword;
        if (HasLineBreak(credentials)) return Fail("the proxy user name or password holds a line break");
        request += "Proxy-Authorization: Basic " + Base64EncodeString(credentials) + "\r\n";
    }
    request += "\r\n";
    if (!SendAllLocked(request.data(), request.size())) return false;
    // Read the proxy's answer head byte by byte: what follows it belongs to the tunnel.
    std::string head;
    char c;
    // Read-ahead is off during Connect, so each one-byte read goes to the kernel; both CRLF and
    // bare LF line ends are accepted.
    while (head.size() < kProxyHeadLimit) {
        if (ReceiveLocked(&c, 1) != 1) return Fail("the HTTP proxy did not answer the tunnel request");
        head += c;
        if (head.ends_with("\n\r\n") || head.ends_with("\n\n")) break;
    }
    // The status code starts at offset 8, after "HTTP/1.x"; any answer other than 200 counts as a
    // refusal.
    if (head.size() >= 12 && head.starts_with("HTTP/1.") && head.compare(8, 4, " 200") == 0) return true;
    // Only the status line is quoted, cut at 200 characters.
    std::string status = head.substr(0, std::min(head.find_first_of("\r\n"), size_t{200}));
    return Fail("the HTTP proxy refused the tunnel: " + status);
}

bool TClientSocket::StartTls(uint32_t timeout) {
    ctx_ = SharedTlsContext(CaFile);
    if (!ctx_) return Fail("TLS cannot start: the trusted certificates cannot be read");
    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ ? NoSignalSocketBio(fd_) : nullptr;
    if (!bio) return Fail("TLS cannot start: out of memory");
    SSL_set_bio(ssl_, bio, bio);  // the connection owns the one reference
    in_addr literal;
    // For an IP literal the certificate is checked against the address and no server name is sent;
    // for a host name the name is both sent and checked.
    if (inet_pton(AF_INET, Host.c_str(), &literal) == 1) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), Host.c_str()) != 1)
            return Fail("TLS cannot start for the address " + Host);
    } else {
        if (SSL_set_tlsext_host_name(ssl_, Host.c_str()) != 1 || SSL_set1_host(ssl_, Host.c_str()) != 1)
            return Fail("TLS cannot start for the host name \"" + Host + "\"");
    }
    // One deadline covers the whole handshake across all its waits.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // The error queue is cleared so SSL_get_error and TlsErrorText see only this call's
        // errors.
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) return true;
        int error = SSL_get_error(ssl_, r);
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events) return Fail("TLS handshake with " + Host + " failed: " + TlsErrorText(ssl_));
        switch (WaitFor(events, RemainingMs(deadline))) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                return Fail("TLS handshake with " + Host + " took longer than " + Seconds(timeout));
            case Wait::Failed:
                return Fail("TLS handshake with " + Host + " was cancelled");
        }
    }
}

int TClientSocket::Receive(void* buffer, int count) {
    std::lock_guard io(ioMutex_);
    return ReceiveLocked(buffer, count);
}

// data points either at buffer, when the kernel filled it, or into readBuffer_, where it stays
// valid only until the next receive; callers must read from data.
int TClientSocket::Receive(char* buffer, int count, const char*& data) {
    std::lock_guard io(ioMutex_);
    data = buffer;
    if (fd_ < 0 || count < 0) return FailIo("not connected");
    // Example: with read-ahead on and the buffer empty, a request for 65536 bytes fills up to 256
    // KiB and returns the first 64 KiB, so the next calls are served from memory.
    if (readPos_ == readEnd_ && (!readAhead_ || count < kReadAheadFrom || count >= int{kReadAheadSize}))
        return ReceiveFromKernel(buffer, count);
    // A failed fill returns 0 when the peer closed, or -1 with the reason recorded.
    if (readPos_ == readEnd_ && !FillReadAhead()) return lastFill_;
    const size_t n = std::min(readEnd_ - readPos_, static_cast<size_t>(count));
    data = readBuffer_.data() + readPos_;
    readPos_ += n;
    return static_cast<int>(n);
}

int TClientSocket::ReceiveInto(void* buffer, int count) {
    std::lock_guard io(ioMutex_);
    if (fd_ < 0 || count < 0) return FailIo("not connected");
    // Buffered bytes go first, keeping stream order; this call never fills the read-ahead buffer
    // itself.
    if (readPos_ == readEnd_) return ReceiveFromKernel(buffer, count);
    const size_t n = std::min(readEnd_ - readPos_, static_cast<size_t>(count));
    std::memcpy(buffer, readBuffer_.data() + readPos_, n);
    readPos_ += n;
    return static_cast<int>(n);
}

bool TClientSocket::FillReadAhead() {
    readBuffer_.resize(kReadAheadSize);
    lastFill_ = ReceiveFromKernel(readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    readPos_ = 0;
    readEnd_ = lastFill_ > 0 ? static_cast<size_t>(lastFill_) : 0;
    return lastFill_ > 0;
}

// The same policy as the pointer-returning Receive, but the bytes are copied into buffer.
int TClientSocket::ReceiveLocked(void* buffer, int count) {
    if (fd_ < 0 || count < 0) return FailIo("not connected");
    if (readPos_ == readEnd_ && (!readAhead_ || count < kReadAheadFrom || count >= int{kReadAheadSize}))
        return ReceiveFromKernel(buffer, count);
    if (readPos_ == readEnd_ && !FillReadAhead()) return lastFill_;
    const size_t n = std::min(readEnd_ - readPos_, static_cast<size_t>(count));
    std::memcpy(buffer, readBuffer_.data() + readPos_, n);
    readPos_ += n;
    return static_cast<int>(n);
}

int TClientSocket::ReceiveFromKernel(void* buffer, int count) {
    const int fd = fd_;
    // The time-out covers this call as a whole, not each wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(RecvTimeOut);
    for (;;) {
        short events = POLLIN;
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_read(ssl_, buffer, count);
            // Checked after SSL_read, because the shutdown done by Disconnect can look like the
            // peer's close or an error.
            if (broken_) return FailIo("the connection was closed by this side");
            if (r > 0) {
                // Records already decrypted are taken along, up to the room there is.
                int total = r;
                // Records OpenSSL already holds are read without another wait.
                while (total < count && SSL_has_pending(ssl_)) {
                    r = SSL_read(ssl_, static_cast<char*>(buffer) + total, count - total);
                    if (r <= 0) break;
                    total += r;
                }
                return total;
            }
            int error = SSL_get_error(ssl_, r);
            // A peer that closes without a TLS close notice ends the stream all the same.
            if (error == SSL_ERROR_ZERO_RETURN ||
                (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && r == 0))
                return 0;
            // A TLS read can need a write first, so the poll then waits for the socket to be
            // writable.
            if (error == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else if (error != SSL_ERROR_WANT_READ)
                return FailIo("TLS connection to " + Host + " failed: " + TlsErrorText(nullptr));
        } else {
            ssize_t r = recv(fd, buffer, static_cast<size_t>(count), 0);
            // The end a Disconnect causes is a failure, not the peer's close.
            if (r >= 0)
                return broken_ ? FailIo("the connection was closed by this side") : static_cast<int>(r);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return FailIo("receiving failed: " + ErrorText(errno));
        }
        switch (WaitFor(events, RemainingMs(deadline))) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                // Marks that this failure was a time-out rather than a closed or broken
                // connection.
                receiveTimedOut_ = true;
                return FailIo("no data came within " + Seconds(RecvTimeOut));
            case Wait::Failed:
                return FailIo("the connection was closed by this side");
        }
    }
}

int TClientSocket::Send(const void* data, int count) {
    std::lock_guard io(ioMutex_);
    return SendLocked(data, count);
}

// May send fewer than count bytes; SendAllLocked loops until everything is sent.
int TClientSocket::SendLocked(const void* data, int count) {
    const int fd = fd_;
    if (fd < 0 || count < 0) return FailIo("not connected");
    if (count == 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(SendTimeOut);
    for (;;) {
        short events = POLLOUT;
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_write(ssl_, data, count);
            if (r > 0) return r;
            int error = SSL_get_error(ssl_, r);
            if (error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (error != SSL_ERROR_WANT_WRITE)
                return FailIo("TLS connection to " + Host + " failed: " + TlsErrorText(nullptr));
        } else {
            ssize_t r = send(fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
            if (r >= 0) return static_cast<int>(r);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return FailIo("sending failed: " + ErrorText(errno));
        }
        switch (WaitFor(events, RemainingMs(deadline))) {
            case Wait::Ready:
                break;
            case Wait::TimedOut:
                return FailIo("sending stalled for " + Seconds(SendTimeOut));
            case Wait::Failed:
                return FailIo("the connection was closed by this side");
        }
    }
}

bool TClientSocket::SendAll(const void* data, size_t count) {
    std::lock_guard io(ioMutex_);
    return SendAllLocked(data, count);
}

bool TClientSocket::SendAllLocked(const void* data, size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        // Chunks are limited to INT_MAX because SendLocked takes an int count.
        int n = SendLocked(p, static_cast<int>(std::min<size_t>(count, INT_MAX)));
        if (n <= 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool TClientSocket::ReceiveExact(void* buffer, size_t count) {
    std::lock_guard io(ioMutex_);
    return ReceiveExactLocked(buffer, count);
}

bool TClientSocket::ReceiveExactLocked(void* buffer, size_t count) {
    char* p = static_cast<char*>(buffer);
    while (count > 0) {
        int n = ReceiveLocked(p, static_cast<int>(std::min<size_t>(count, INT_MAX)));
        // A return of 0 means the peer closed; FailIo returns -1, so the comparison yields false
        // after recording why.
        if (n == 0) return FailIo("the peer closed the connection early") == 0;
        if (n < 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace sorrel
