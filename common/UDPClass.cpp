/*
 * Wraps one IPv4 UDP socket: open binds it, moving to the next port when allowed, sizes its
 * buffers, creates a wake eventfd and, with OwnListener, starts a thread that calls OnUDPRead
 * while datagrams wait. fd_ is guarded by a shared mutex: sends and receives hold it shared, and
 * only open and close take it exclusively, after close has set closing_ so new senders stop early.
 * With the proxy enabled, a SOCKS5 UDP association is made on a worker thread, and every datagram
 * then goes through the relay with a header naming the real peer. Optional batch reads fetch
 * several datagrams in one call and deliver them one per RecvFrom.
 */
#include "common/UDPClass.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "common/DWORDBloomFilter.h"
#include "common/SocketClient.h"
#include "common/WorkerGuard.h"
#include "platform/CodePage.h"
#include "platform/DebugLog.h"
#include "platform/ErrorText.h"
#include "platform/ExceptionName.h"
#include "platform/Tick.h"
#include "platform/UniqueFd.h"

namespace sorrel {

std::string SocketErrorText(int code, const char* api) {
    char text[512];
    std::snprintf(text, sizeof text, "Windows socket error: %s (%d), on API '%s'", ErrorText(code).c_str(),
                  code, api);
    return text;
}

namespace {

bool isLoopback(uint32_t ip) {
    return (ntohl(ip) >> 24) == 127;
}

// The address fills bits 16 to 47 and the port the low 16 bits; SendTo unpacks relay_ the same
// way, and RecvFrom compares against it.
uint64_t packAddress(uint32_t ip, uint16_t port) {
    return static_cast<uint64_t>(ip) << 16 | port;
}

// Waits until fd is ready for the events or cancelFd is signalled; false on cancel or failure.
bool waitReady(int fd, short events, int cancelFd) {
    // The cancel check comes before readiness, so a signalled cancel wins even when fd is also
    // ready. POLLERR and POLLHUP count as ready, so the following send or recv reports the error.
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return false;
        if (fds[0].revents & (events | POLLERR | POLLHUP)) return true;
    }
}

// Partial sends advance the data pointer; a full buffer waits for POLLOUT. A zero return or any
// other error ends with false.
bool sendAll(int fd, int cancelFd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            n -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, cancelFd)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A zero-byte recv means the peer closed before n bytes came, which is a failure.
bool recvExact(int fd, int cancelFd, uint8_t* data, size_t n) {
    while (n > 0) {
        if (!waitReady(fd, POLLIN, cancelFd)) return false;
        const ssize_t got = ::recv(fd, data, n, 0);
        if (got > 0) {
            data += got;
            n -= static_cast<size_t>(got);
        } else if (got == 0) {
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

// Non-blocking TCP connect that the cancel descriptor can cut short; empty on failure.
TUniqueFd connectTcp(uint32_t ip, uint16_t port, int cancelFd) {
    // The socket stays non-blocking after connecting, which is why sendAll and recvExact wait
    // through waitReady.
    TUniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = socket.Get();
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A connect still in progress succeeds only when the socket becomes writable and SO_ERROR then
    // reads zero.
    if (rc < 0 && errno == EINPROGRESS) {
        int error = 0;
        socklen_t len = sizeof error;
        if (waitReady(fd, POLLOUT, cancelFd) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0)
            rc = 0;
    }
    if (rc < 0) return {};
    return socket;
}

}  // namespace

TUDP::TUDP() = default;

TUDP::~TUDP() {
    try {
        // Errors from close are swallowed here. The join afterwards collects a listener that
        // closed the socket from its own handler, and the eventfd is freed only then because that
        // listener polls it.
        close();
    } catch (...) {
    }
    if (listener_.joinable()) listener_.join();
    wakeFd_.Reset();
}

void TUDP::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        open();
    else
        close();
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing

void TUDP::open() {
    // loopbackOnly_ is a snapshot taken at open, used by SendTo and by the association until the
    // next open.
    if (DefaultPort == 0) throw EUDPError("监听的端口号为0!");
    loopbackOnly_ = LoopbackOnly();
    // A listener closed from its own handler could not be joined then; it is collected here.
    if (listener_.joinable()) listener_.join();
    wakeFd_.Reset();

    TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) throw EUDPError(SocketErrorText(errno, "WSASocket"));
    const int fd = socket.Get();
    try {
        // Without SO_REUSEADDR the address is ours alone.
        int broadcast = EnableBroadcast ? 1 : 0;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);
        // Each datagram then tells the interface it came in on (client commands must use loopback).
        int pktinfo = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &pktinfo, sizeof pktinfo);
        // When no interface named lo exists, loopbackIndex_ keeps its previous value.
        if (const unsigned lo = ::if_nametoindex("lo")) loopbackIndex_ = lo;
        // bindSuccessive may raise DefaultPort, leaving it on the port actually bound.
        bindSuccessive(fd);
        {
            std::unique_lock lock(fdLock_);
            // fd_ must be published before the buffer sizes are applied, because applyBufSize does
            // nothing while fd_ is empty.
            fd_ = std::move(socket);
        }
        closing_.store(false, std::memory_order_release);
        applyBufSize(SO_SNDBUF, sendBufSize_, "SetSendBufSize");
        applyBufSize(SO_RCVBUF, recvBufSize_, "SetRecvBufSize");
        OutputDebugString("[Sorrel] UDP receive buffer: asked " + std::to_string(recvBufSize_) +
                          ", granted " + std::to_string(GrantedRecvBufSize()));
        // The peer filter exists only when bound to a specific address; without it KnowsPeer
        // answers true for everyone.
        if (DefaultIP != 0) {
            std::lock_guard lock(peerLock_);
            peerFilter_ = std::make_unique<TDWORDBloomFilter>(kPeerFilterCapacity);
        }

        wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeFd_) {
            char text[128];
            std::snprintf(text, sizeof text, "监听线程 WSACreateEvent error,Code:%d", errno);
            throw EUDPError(text);
        }
        // Without a listener of its own the socket stays blocking for RecvFrom's wait, in slices of
        // kWaitSliceMs; every other call passes MSG_DONTWAIT.
        const timeval slice{0, kWaitSliceMs * 1000};
        // With a slice set, a waiting recvmsg returns EAGAIN after each slice, which RecvFrom does
        // not report.
        if (!OwnListener) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        const int flags = ::fcntl(fd, F_GETFL);
        // The flags are read in either case, but the socket is made non-blocking only for the
        // listener, which polls before it reads.
        if (flags < 0 || (OwnListener && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
            char text[128];
            std::snprintf(text, sizeof text, "监听线程 WSAEventSelect error,code:%d", errno);
            throw EUDPError(text);
        }
        // The association is made before the listener starts and blocks open for at most
        // kAssociationTimeoutMs; a failed association does not fail open.
        if (proxyEnabled_) startAssociation();
        stopListener_ = false;
        readSome_ = false;
        batchNext_ = batchCount_ = 0;
        if (OwnListener) listener_ = std::thread([this] { listen(); });
    } catch (...) {
        {
            std::lock_guard lock(peerLock_);
            peerFilter_.reset();
        }
        endAssociation();
        std::unique_lock lock(fdLock_);
        fd_.Reset();
        socket.Reset();
        wakeFd_.Reset();
        throw;
    }
    // Set last, so close only ever sees a fully opened socket.
    active_.store(true, std::memory_order_release);
}

void TUDP::bindSuccessive(int fd) {
    for (int attempt = 1;; ++attempt) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = DefaultIP;
        local.sin_port = htons(DefaultPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return;
        const int error = errno;
        // For example, with DefaultPort 6661 in use and AutoIncPort set, 6662 is tried next, and
        // so on for up to kBindAttempts attempts or until port 65535.
        const bool retry = AutoIncPort && (error == EADDRINUSE || error == EINVAL) &&
                           attempt < kBindAttempts && DefaultPort < 65535;
        if (!retry) throw EUDPError(SocketErrorText(error, "bind"));
        ++DefaultPort;
    }
}

void TUDP::applyBufSize(int option, int32_t value, const char* api) {
    std::shared_lock lock(fdLock_);
    // With no socket the size is only kept; open applies the stored value.
    if (!fd_) return;
    if (::setsockopt(fd_.Get(), SOL_SOCKET, option, &value, sizeof value) != 0)
        throw EUDPError(SocketErrorText(errno, api));
}

void TUDP::SetSendBufSize(int32_t value) {
    if (value == sendBufSize_) return;
    // The value is stored before it is applied, so even when setsockopt fails the next open uses
    // it.
    sendBufSize_ = value;
    applyBufSize(SO_SNDBUF, value, "SetSendBufSize");
}

void TUDP::SetRecvBufSize(int32_t value) {
    if (value == recvBufSize_) return;
    recvBufSize_ = value;
    applyBufSize(SO_RCVBUF, value, "SetRecvBufSize");
}

// The kernel may grant a size other than the one asked, which is why open logs both; 0 when closed
// or on failure.
int32_t TUDP::GrantedRecvBufSize() const {
    std::shared_lock lock(fdLock_);
    if (!fd_) return 0;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return 0;
    return value;
}

void TUDP::close() {
    // The exchange makes only the first of several concurrent calls do the work.
    if (!active_.exchange(false)) return;
    {
        std::lock_guard lock(peerLock_);
        peerFilter_.reset();
    }
    stopListener_ = true;
    const uint64_t one = 1;
    // The write wakes a listener blocked in poll, so the join below can finish.
    if (::write(wakeFd_.Get(), &one, sizeof one) < 0) {
        // The eventfd cannot be full after one write; the stop flag is seen in any case.
    }
    // From the listener's own handler the join is skipped; open or the destructor collects that
    // thread later.
    if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
    endAssociation();
    // Senders that see closing_ return without taking the lock, so the exclusive lock below waits
    // only for calls already inside.
    closing_.store(true, std::memory_order_release);
    std::unique_lock lock(fdLock_);
    if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
    fd_.Reset();
    // A listener still running keeps polling the eventfd, so it is freed only once no unjoined
    // listener remains.
    if (!listener_.joinable()) wakeFd_.Reset();
}

int TUDP::Handle() const {
    std::shared_lock lock(fdLock_);
    return fd_ ? fd_.Get() : -1;
}

// The address is in network order and 0 when closed, or when the socket is bound to every address.
uint32_t TUDP::LocalIP() const {
    std::shared_lock lock(fdLock_);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (!fd_ || ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return local.sin_addr.s_addr;
}

uint16_t TUDP::LocalPort() const {
    std::shared_lock lock(fdLock_);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (!fd_ || ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

void TUDP::report(const std::string& message) {
    if (OnUDPError) OnUDPError(*this, message);
}

// ---------------------------------------------------------------------------------------------------
// Listener

void TUDP::listen() {
    // The descriptors are read once, without the lock: close joins this thread before it resets
    // either of them.
    const int fd = fd_.Get();
    const int wakeFd = wakeFd_.Get();
    while (!stopListener_.load(std::memory_order_acquire)) {
        // readSome_ means the last handler call read something, so the handler is called again
        // without polling; only after a call that read nothing does the loop poll.
        if (!readSome_.exchange(false, std::memory_order_acq_rel)) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[1].revents & POLLIN)) break;
            if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
        }
        if (stopListener_.load(std::memory_order_acquire)) break;
        if (!OnUDPRead) {
            // Without a handler the datagram is discarded by a one-byte read, so poll does not
            // report it again and again.
            uint8_t scratch[1];
            ::recv(fd, scratch, sizeof scratch, MSG_TRUNC);
            continue;
        }
        // A handler failure is reported and the listener keeps running.
        try {
            OnUDPRead(*this);
        } catch (const std::exception& e) {
            report("OnUDPRead \"" + ExceptionClassName(e) + "\" Excpetion: " + e.what());
        } catch (...) {
            report("OnUDPRead \"unknown\" Excpetion: ");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Sending and receiving

bool TUDP::SendTo(uint32_t ip, uint16_t port, const void* data, int32_t length) {
    if (ip == 0 || ip == 0xFFFFFFFFu || port == 0 || length < 0) return false;
    if (loopbackOnly_ && !isLoopback(ip)) {
        report("sendto: destination outside loopback refused");
        return false;
    }
    const bool relayed = proxyEnabled_.load();
    const uint64_t relay = relay_.load();
    // relay_ is 0 until an association is established, so relayed sends fail in the meantime.
    if (relayed && (relay == 0 || length > kMaxRelayedData)) return false;

    // The SOCKS5 UDP header: two reserved zero bytes, fragment 0, address type 1 (IPv4), then the
    // peer's address as stored and its port high byte first.
    uint8_t head[kRelayHeaderSize] = {0, 0, 0, 1};
    std::memcpy(head + 4, &ip, 4);
    head[8] = static_cast<uint8_t>(port >> 8);
    head[9] = static_cast<uint8_t>(port);
    iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(data), static_cast<size_t>(length)}};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = relayed ? static_cast<uint32_t>(relay >> 16) : ip;
    to.sin_port = htons(relayed ? static_cast<uint16_t>(relay) : port);
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    // A direct send skips the header and sends only the payload.
    message.msg_iov = relayed ? parts : parts + 1;
    message.msg_iovlen = relayed ? 2 : 1;

    if (closing_.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(fdLock_);
    if (!fd_) return false;
    // A full send buffer is retried up to 10 times, pausing with Sleep(1) after the 3rd, 6th and
    // 9th attempts.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (::sendmsg(fd_.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            report(SocketErrorText(error, "sendto"));
            return false;
        }
        if (attempt % 3 == 0) Sleep(1);
    }
    return false;
}

int32_t TUDP::SendBatch(uint32_t ip, uint16_t port, const TDatagramRef* datagrams, int32_t count) {
    if (!datagrams || count <= 0) return 0;
    if (ip == 0 || ip == 0xFFFFFFFFu || port == 0) return 0;
    // Through the relay, or toward an address outside loopback when restricted, datagrams go one
    // by one through SendTo, stopping at the first failure; the count sent is returned.
    if (proxyEnabled_.load() || (loopbackOnly_ && !isLoopback(ip))) {
        // Through the relay each datagram needs its own head; SendTo also reports a refused address.
        int32_t sent = 0;
        while (sent < count && SendTo(ip, port, datagrams[sent].Data, datagrams[sent].Length))
            ++sent;
        return sent;
    }
    // sendmmsg takes at most 64 messages per call here; all of them share the one destination.
    constexpr int32_t kChunk = 64;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    iovec parts[kChunk];
    mmsghdr messages[kChunk];
    if (closing_.load(std::memory_order_acquire)) return 0;
    std::shared_lock lock(fdLock_);
    if (!fd_) return 0;
    int32_t sent = 0;
    int attempt = 0;
    // Entries up to the first bad one are sent; the batch ends there.
    int32_t valid = 0;
    // For example, entries 0 and 1 good and entry 2 with a negative length: only 2 datagrams are
    // considered, and at most 2 are returned.
    while (valid < count && datagrams[valid].Length >= 0 &&
           (datagrams[valid].Length == 0 || datagrams[valid].Data))
        ++valid;
    while (sent < valid) {
        const int32_t n = std::min(kChunk, valid - sent);
        for (int32_t i = 0; i < n; ++i) {
            const TDatagramRef& d = datagrams[sent + i];
            parts[i] = {const_cast<void*>(d.Data), static_cast<size_t>(d.Length)};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int done =
            ::sendmmsg(fd_.Get(), messages, static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        // sendmmsg may send only the front of a chunk; the rest is retried at the next loop, and a
        // success resets the retry count.
        if (done > 0) {
            sent += done;
            attempt = 0;
            continue;
        }
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            report(SocketErrorText(error, "sendto"));
            return sent;
        }
        // A full send buffer: the same patience as SendTo, for the datagram at the front.
        if (++attempt > 10) return sent;
        if (attempt % 3 == 0) Sleep(1);
    }
    return sent;
}

bool TUDP::fillBatch() {
    batchNext_ = batchCount_ = 0;
    // Each datagram gets a slot of BufferSize bytes, at least 1; the storage is reallocated only
    // when that size changes.
    const int32_t slot = std::max(BufferSize, 1);
    if (!batchData_ || batchSlot_ != slot) {
        batchData_ = std::make_unique_for_overwrite<uint8_t[]>(size_t(slot) * kReadBatch);
        batchSlot_ = slot;
    }
    iovec parts[kReadBatch];
    sockaddr_in from[kReadBatch];
    alignas(cmsghdr) uint8_t control[kReadBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    mmsghdr messages[kReadBatch];
    for (int32_t i = 0; i < kReadBatch; ++i) {
        parts[i] = {batchData_.get() + size_t(i) * size_t(slot), static_cast<size_t>(slot)};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int n;
    {
        std::shared_lock lock(fdLock_);
        if (!fd_) {
            errno = EBADF;
            return false;
        }
        // MSG_TRUNC makes msg_len the datagram's real length, so takeBatched can recognise one
        // larger than its slot.
        n = ::recvmmsg(fd_.Get(), messages, kReadBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    }
    // EAGAIN means nothing waits; ECONNRESET and ECONNREFUSED come from earlier sends; none of
    // them is reported. errno is restored for RecvFrom's caller.
    if (n <= 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNRESET && error != ECONNREFUSED &&
            error != EINTR)
            report(SocketErrorText(error, "recvfrom"));
        errno = error;
        return false;
    }
    for (int i = 0; i < n; ++i) {
        TBatched& b = batchMeta_[i];
        b.Length = static_cast<int32_t>(messages[i].msg_len);
        b.Ip = from[i].sin_addr.s_addr;
        b.Port = ntohs(from[i].sin_port);
        b.OnLoopback = false;
        msghdr& h = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // A datagram is marked as coming in on loopback when its arrival interface is the
                // index found for lo at open.
                b.OnLoopback = static_cast<unsigned>(info.ipi_ifindex) == loopbackIndex_;
            }
    }
    batchCount_ = n;
    // Tells the listener that data was read, so it calls the handler again before polling.
    readSome_.store(true, std::memory_order_release);
    return true;
}

void TUDP::takeBatched(void* buffer, int32_t capacity, int32_t& length, uint32_t& ip, uint16_t& port,
                       bool* onLoopback) {
    const int32_t i = batchNext_++;
    const TBatched& b = batchMeta_[i];
    // The entry is used up either way; length keeps the -1 that RecvFrom set, and errno tells the
    // caller why.
    if (b.Length > capacity || b.Length > batchSlot_) {  // too long for the caller: consumed, not delivered
        errno = EMSGSIZE;
        return;
    }
    std::memcpy(buffer, batchData_.get() + size_t(i) * size_t(batchSlot_), size_t(b.Length));
    if (onLoopback) *onLoopback = b.OnLoopback;
    ip = b.Ip;
    port = b.Port;
    length = b.Length;
}

void TUDP::RecvFrom(void* buffer, int32_t capacity, int32_t& length, uint32_t& ip, uint16_t& port,
                    bool* onLoopback, bool wait) {
    // A length of -1 means nothing was delivered; the relayed path sets 0 for a datagram it drops.
    length = -1;
    if (onLoopback) *onLoopback = false;
    if (capacity > BufferSize) capacity = BufferSize;
    if (capacity < 0) capacity = 0;
    const bool relayed = proxyEnabled_.load();
    // What was read ahead goes first, in order; a read that may wait never reads ahead.
    if (Buffered() || (BatchReads && !relayed && !wait && fillBatch())) {
        takeBatched(buffer, capacity, length, ip, port, onLoopback);
        return;
    }
    // In batch mode an empty batch read ends the call instead of trying recvmsg too.
    if (BatchReads && !relayed && !wait) return;  // nothing waits (errno from the batch read)
    uint8_t head[kRelayHeaderSize];
    // The relay header lands in its own buffer, so the payload starts at the caller's buffer.
    iovec parts[2] = {{head, sizeof head}, {buffer, static_cast<size_t>(capacity)}};
    sockaddr_in from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = relayed ? parts : parts + 1;
    message.msg_iovlen = relayed ? 2 : 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t n;
    {
        std::shared_lock lock(fdLock_);
        if (!fd_) return;
        // MSG_TRUNC makes the call report the datagram's real length, so an oversized one is seen.
        n = ::recvmsg(fd_.Get(), &message, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
    }
    if (n < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNRESET && error != ECONNREFUSED &&
            error != EINTR)
            report(SocketErrorText(error, "recvfrom"));
        return;
    }
    // Set even for a datagram dropped below, because something was read off the socket.
    readSome_.store(true, std::memory_order_release);
    const ssize_t headSize = relayed ? kRelayHeaderSize : 0;
    // For example, a direct 1500-byte datagram with capacity 1024: 1500 > 1024, so it is dropped
    // with EMSGSIZE and length stays -1.
    if (n > capacity + headSize) {  // too long for the caller: consumed, not delivered
        errno = EMSGSIZE;
        return;
    }
    if (!relayed) {
        if (onLoopback)
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    *onLoopback = static_cast<unsigned>(info.ipi_ifindex) == loopbackIndex_;
                }
        ip = from.sin_addr.s_addr;
        port = ntohs(from.sin_port);
        length = static_cast<int32_t>(n);
        return;
    }
    length = 0;
    // Anything not sent by the relay, shorter than its header, or with a header other than 0, 0,
    // 0, 1 (unfragmented, IPv4) is dropped with length 0.
    if (n < kRelayHeaderSize || packAddress(from.sin_addr.s_addr, ntohs(from.sin_port)) != relay_.load() ||
        head[0] != 0 || head[1] != 0 || head[2] != 0 || head[3] != 1)
        return;
    std::memcpy(&ip, head + 4, 4);
    // The port is stored high byte first.
    port = static_cast<uint16_t>(head[8] << 8 | head[9]);
    length = static_cast<int32_t>(n - kRelayHeaderSize);
}

// ---------------------------------------------------------------------------------------------------
// Peer filter

bool TUDP::KnowsPeer(uint32_t ip) {
    std::lock_guard lock(peerLock_);
    return !peerFilter_ || peerFilter_->Contains(ip, false);
}

void TUDP::AddPeer(uint32_t ip) {
    std::lock_guard lock(peerLock_);
    if (!peerFilter_) return;
    try {
        peerFilter_->Add(ip);
    } catch (const std::exception&) {
        // A full filter keeps what it has; the peer is then answered through the primary socket.
    }
}

void TUDP::RenewPeerFilter() {
    std::lock_guard lock(peerLock_);
    // The filter is replaced once it is more than 90% full: with a capacity of 1000, at 901
    // entries.
    if (peerFilter_ && peerFilter_->Count() * 10 > kPeerFilterCapacity * 9)
        peerFilter_ = std::make_unique<TDWORDBloomFilter>(kPeerFilterCapacity);
}

int32_t TUDP::PeerCount() {
    std::lock_guard lock(peerLock_);
    return peerFilter_ ? peerFilter_->Count() : 0;
}

// ---------------------------------------------------------------------------------------------------
// SOCKS5 UDP association

void TUDP::SetProxyEnabled(bool value) {
    if (value == proxyEnabled_.load()) return;
    proxyEnabled_ = value;
    // While closed only the flag changes; open starts the association when it is set.
    if (!Active()) return;
    if (value)
        startAssociation();
    else
        endAssociation();
}

void TUDP::endAssociation() {
    std::lock_guard lock(controlLock_);
    // Closing the control connection ends the association at the relay, and relay_ 0 makes relayed
    // sends fail from then on.
    controlFd_.Reset();
    relay_ = 0;
}

void TUDP::startAssociation() {
    endAssociation();
    association_ = paPending;
    // The cancel eventfd lives until after the join below, so the worker never writes to or polls
    // a closed descriptor.
    const TUniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int cancelFd = cancel.Get();
    if (!cancel) {
        association_ = paFailed;
        return;
    }
    std::thread worker([this, cancelFd] {
        RunGuarded(
            "SOCKS5 association", [&] { associate(cancelFd); },
            [&](const std::string& reason) {
                report("SOCKS5: " + reason);
                association_ = paFailed;
            });
        // Notifying under the lock means the waiting thread cannot miss the end between its check
        // and its wait.
        std::lock_guard lock(associationLock_);
        associationDone_.notify_all();
    });
    {
        std::unique_lock lock(associationLock_);
        // The wait ends when the worker leaves the pending state or after kAssociationTimeoutMs;
        // on timeout the cancel write makes every waitReady in the worker return false, so the
        // join follows quickly.
        if (!associationDone_.wait_for(lock, std::chrono::milliseconds(kAssociationTimeoutMs),
                                       [this] { return association_.load() != paPending; })) {
            // Cut every blocked call of the worker short.
            const uint64_t one = 1;
            if (::write(cancelFd, &one, sizeof one) < 0) {
            }
        }
    }
    worker.join();
    if (association_.load() == paPending) association_ = paFailed;
    // Anything short of an established association leaves no control connection and no relay.
    if (association_.load() != paEstablished) endAssociation();
}

// The body of the association: connect, negotiate, ask for a UDP relay. The control connection is kept
// open while the association lives: the relay ends it when the connection closes.
void TUDP::associate(int cancelFd) {
    TUniqueFd control;
    auto fail = [&](const std::string& why) {
        control.Reset();
        if (!why.empty()) report("SOCKS5: " + why);
        association_ = paFailed;
    };
    in_addr server{};
    const std::string serverText = Utf8ToOem(ProxyInfo.ProxyServer);
    // The proxy server must be an IPv4 literal with a nonzero port; no name is resolved here.
    if (::inet_pton(AF_INET, serverText.c_str(), &server) != 1 || ProxyInfo.ProxyPort == 0)
        return fail("proxy server is not an IPv4 address and port");
    if (loopbackOnly_ && !isLoopback(server.s_addr)) return fail("proxy server outside loopback refused");
    const std::string user = Utf8ToAnsi(ProxyInfo.UserName);
    const std::string password = Utf8ToAnsi(ProxyInfo.Password);
    // Each credential is sent after a single length byte, so 255 bytes is the most it can hold.
    if (user.size() > 255 || password.size() > 255)
        return fail("user name or password longer than 255 bytes");

    control = connectTcp(server.s_addr, ProxyInfo.ProxyPort, cancelFd);
    if (!control) return fail("cannot connect to the proxy server");
    const int controlFd = control.Get();

    uint8_t reply[10];
    // The greeting offers only method 0 (no authentication) without a user name, and methods 0 and
    // 2 (user name and password) with one.
    if (user.empty()) {
        const uint8_t hello[] = {5, 1, 0};
        if (!sendAll(controlFd, cancelFd, hello, sizeof hello) || !recvExact(controlFd, cancelFd, reply, 2))
            return fail("no answer to the method negotiation");
    } else {
        const uint8_t hello[] = {5, 2, 0, 2};
        if (!sendAll(controlFd, cancelFd, hello, sizeof hello) || !recvExact(controlFd, cancelFd, reply, 2))
            return fail("no answer to the method negotiation");
    }
    // The reply must be version 5 and pick method 0, or method 2 when a user name was offered.
    if (reply[0] != 5 || (reply[1] != 0 && !(reply[1] == 2 && !user.empty())))
        return fail("no acceptable authentication method");
    if (reply[1] == 2) {
        // The sub-negotiation is version 1, then the user name and password, each after its length
        // byte; a status byte of 0 means accepted.
        std::string request;
        request.reserve(3 + user.size() + password.size());
        request += '\x01';
        request += static_cast<char>(user.size());
        request += user;
        request += static_cast<char>(password.size());
        request += password;
        if (!sendAll(controlFd, cancelFd, reinterpret_cast<const uint8_t*>(request.data()), request.size()) ||
            !recvExact(controlFd, cancelFd, reply, 2))
            return fail("no answer to the authentication");
        if (reply[1] != 0) return fail("authentication refused");
    }

    // Command 3 (UDP ASSOCIATE) with address type 1, naming this socket's own address and port as
    // the source of its datagrams.
    uint8_t request[10] = {5, 3, 0, 1};
    const uint32_t localIP = LocalIP();
    const uint16_t localPort = LocalPort();
    std::memcpy(request + 4, &localIP, 4);
    request[8] = static_cast<uint8_t>(localPort >> 8);
    request[9] = static_cast<uint8_t>(localPort);
    if (!sendAll(controlFd, cancelFd, request, sizeof request) || !recvExact(controlFd, cancelFd, reply, 4))
        return fail("no answer to UDP ASSOCIATE");
    if (reply[0] != 5 || reply[1] != 0) return fail("UDP ASSOCIATE refused");
    // Only an IPv4 relay address can be used; its 6 bytes follow.
    if (reply[3] != 1) return fail("relay address is not IPv4");
    if (!recvExact(controlFd, cancelFd, reply + 4, 6)) return fail("short UDP ASSOCIATE reply");
    uint32_t relayIP;
    std::memcpy(&relayIP, reply + 4, 4);
    // The relay port also arrives high byte first.
    const uint16_t relayPort = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    if (relayIP == 0 || relayPort == 0) return fail("relay address is zero");

    // Publishing under controlLock_ keeps this from interleaving with endAssociation on another
    // thread.
    std::lock_guard lock(controlLock_);
    controlFd_ = std::move(control);
    relay_ = packAddress(relayIP, relayPort);
    association_ = paEstablished;
}

}  // namespace sorrel
