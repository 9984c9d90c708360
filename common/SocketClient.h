// The outgoing TCP connection under the HTTP and FTP clients: direct, through a SOCKS5 proxy, or to an
// HTTP proxy (optionally tunnelled with CONNECT), with TLS when the secure flag is set. Every wait is
// bounded by its time-out; results report failure, nothing raises, and the reason of the last failure is
// kept as a text for the user.
//
// Reading: once connected, the socket reads from the kernel in large runs into a buffer of its own and
// hands out at most what each Receive asks for, so a caller's small buffer does not mean small reads.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProxyUnit.h"
#include "platform/UniqueFd.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace sorrel {

class TClientSocket {
public:
    TClientSocket();
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    // Set by the owner before each Connect.
    std::string Host;
    uint16_t Port = 0;
    uint8_t Secure = 0;  // speak TLS to Host once connected (through an HTTP proxy: after CONNECT)
    uint32_t RecvTimeOut = 60000;
    uint32_t SendTimeOut = 60000;
    const TProxyConnectionInfo* Proxy = nullptr;  // not owned; none means direct
    bool TunnelHttpProxy = false;                 // CONNECT through an HTTP proxy also without TLS
    std::string CaFile;                           // trusted in addition to the system store
    // Asked once the socket exists, before anything is sent: a Disconnect from another thread that
    // came before the socket existed had nothing to break, so whoever gives up sets this first.
    std::function<bool()> Stopped;

    bool Connect(uint32_t connectTimeout);
    bool Connected() const { return fd_.load() >= 0; }
    // Safe from another thread: wakes a blocked call at once, which then fails.
    int Disconnect();
    // At most `count` bytes once; 0 when the peer closed, -1 on time-out, error or Disconnect.
    int Receive(void* buffer, int count);
    // The same without a copy where it can: `data` points at the bytes, either in the socket's own
    // buffer (valid until the next call on this socket) or in `buffer`, which must hold `count` bytes.
    int Receive(char* buffer, int count, const char*& data);
    // At most `count` bytes into `buffer`: what the read-ahead holds first, else straight from the
    // kernel (one read of up to `count`), for callers whose buffer is where the bytes are kept.
    int ReceiveInto(void* buffer, int count);
    // One send; the number sent (possibly fewer), -1 on time-out, error or Disconnect.
    int Send(const void* data, int count);
    // Sends everything, completing short sends.
    bool SendAll(const void* data, size_t count);
    // Reads exactly `count` bytes; false when the stream ends or fails first.
    bool ReceiveExact(void* buffer, size_t count);

    // Why the last Connect, Receive or Send failed ("connection refused by 127.0.0.1:21", "no answer
    // within 30 s", "TLS handshake failed: certificate verify failed"...); empty after a success of
    // Connect. Safe from any thread.
    std::string LastError() const;
    // Sets the reason: the clients on top use it for failures of their protocol.
    void SetLastError(std::string text);
    // True when a receive since the last Connect waited RecvTimeOut for data in vain (the peer stalls).
    bool ReceiveTimedOut() const { return receiveTimedOut_.load(); }

    // The target's address as resolved here (dotted IPv4), empty when the proxy resolved it.
    const std::string& TargetAddress() const { return targetAddress_; }
    // This end's address (dotted IPv4), empty when not connected.
    std::string LocalAddress() const;
    // Takes over a connection accepted elsewhere (the socket owns and closes it from now on).
    bool Adopt(int fd);

    // The steps of Connect.
    bool ConnectTo(const std::string& host, uint16_t port, uint32_t timeout);
    bool ConnectViaSocks5(uint32_t timeout);
    bool Socks5Greeting(bool withLogin);
    bool Socks5Connect(const sockaddr_in& target);
    bool HttpProxyTunnel();
    bool StartTls(uint32_t timeout);
    // False, with the reason kept, when the name does not resolve within `timeout` ms or Disconnect
    // abandons the lookup; never yields 0.0.0.0 for a name.
    bool ResolveAddress(const std::string& host, uint16_t port, sockaddr_in& address, uint32_t timeout);

private:
    enum class Wait { Ready, TimedOut, Failed };
    Wait WaitFor(short events, uint32_t timeoutMs);
    int ReceiveLocked(void* buffer, int count);
    int SendLocked(const void* data, int count);
    bool SendAllLocked(const void* data, size_t count);
    bool ReceiveExactLocked(void* buffer, size_t count);
    int ReceiveFromKernel(void* buffer, int count);
    bool FillReadAhead();  // false with lastFill_ 0 (peer closed) or -1
    bool Fail(std::string text);
    int FailIo(std::string text);  // returns -1
    bool FailSystem(const std::string& what, int error);
    bool OpenSocket();
    bool Configure(int fd);  // takes the descriptor, sets the connection options
    void ResetLocked();
    int CloseLocked();

    // Read by Connected() from any thread, so a plain atomic number; CloseLocked hands it to a TUniqueFd.
    std::atomic<int> fd_{-1};
    TUniqueFd wakeFd_;                 // eventfd that Disconnect signals
    std::atomic<bool> broken_{false};  // set by Disconnect until the next Connect
    std::atomic<bool> receiveTimedOut_{false};
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string targetAddress_;
    // Read-ahead, used once the connection is set up (the set-up steps read exactly what they need).
    bool readAhead_ = false;
    std::vector<char> readBuffer_;
    size_t readPos_ = 0, readEnd_ = 0;
    int lastFill_ = 0;
    mutable std::mutex errorMutex_;
    std::string lastError_;
    bool ioFailed_ = false;  // lastError_ is a read's or write's, not yet named by the step it failed
    std::mutex ioMutex_;     // held by a call that uses the connection
    std::mutex stateMutex_;  // guards shutdown against close
};

// True when SORREL_LOOPBACK_ONLY is set: connections may then only go to 127.0.0.0/8.
bool LoopbackOnly();

}  // namespace sorrel
