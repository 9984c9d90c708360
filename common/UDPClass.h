// TUDP: one IPv4 UDP socket with its own listener thread, successive-port binding, sends that retry
// on a full send buffer, an optional SOCKS5 UDP relay, and a filter of the peers heard from when the
// socket is bound to one local address of several.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace sorrel {

class TDWORDBloomFilter;

// Set-up failures of a socket.
class EUDPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Windows socket error: <system message> (<code>), on API '<api>'", the text of every socket set-up
// failure.
std::string SocketErrorText(int code, const char* api);

// The SOCKS5 relay to use; the owner fills it before switching ProxyEnabled on.
struct TProxyInfo {
    std::string ProxyServer;  // dotted IPv4 address
    uint16_t ProxyPort = 0;
    std::string UserName;
    std::string Password;
    bool Enabled = false;
};

// One datagram of a batch sent to one address.
struct TDatagramRef {
    const void* Data = nullptr;
    int32_t Length = 0;
};

enum TProxyAssociation : int32_t { paPending = 0, paEstablished = 1, paFailed = 2 };

class TUDP {
public:
    using TNotifyEvent = std::function<void(TUDP& sender)>;
    using TErrorEvent = std::function<void(TUDP& sender, const std::string& message)>;

    static constexpr int32_t kPeerFilterCapacity = 100000;
    static constexpr int32_t kBindAttempts = 20;
    static constexpr int32_t kRelayHeaderSize = 10;
    static constexpr int32_t kMaxRelayedData = 8192;
    static constexpr uint32_t kAssociationTimeoutMs = 5000;
    static constexpr int32_t kWaitSliceMs = 10;

    TUDP();
    ~TUDP();
    TUDP(const TUDP&) = delete;
    TUDP& operator=(const TUDP&) = delete;

    // Opening binds and starts the listener; it raises EUDPError and leaves nothing behind on failure.
    // Closing stops the listener before the descriptor goes, so no send or receive ever uses a
    // descriptor number that the system has handed out again.
    bool Active() const { return active_.load(std::memory_order_acquire); }
    void SetActive(bool value);

    // Switching on starts the relay association and waits for its outcome (up to 5 s); switching off
    // closes the relay's control connection and forgets the relay address.
    bool ProxyEnabled() const { return proxyEnabled_.load(); }
    void SetProxyEnabled(bool value);
    TProxyAssociation Association() const { return association_.load(); }
    bool RelayKnown() const { return relay_.load() != 0; }

    // Applied at once on an open socket (a failure raises EUDPError).
    int32_t SendBufSize() const { return sendBufSize_; }
    void SetSendBufSize(int32_t value);
    // What is asked of the kernel; a burst of small datagrams (a hundred commands sent at once) needs
    // far more than a Windows-sized 32 KiB here, where each datagram costs a page-sized buffer.
    int32_t RecvBufSize() const { return recvBufSize_; }
    void SetRecvBufSize(int32_t value);
    // What the kernel granted on the open socket (it may cap the request); 0 when closed.
    int32_t GrantedRecvBufSize() const;

    int32_t BufferSize = 8192;
    int32_t EventIndex = 0;
    bool AutoIncPort = false;
    uint32_t DefaultIP = 0;  // network byte order; 0 = any address
    // After opening: the port actually bound.
    uint16_t DefaultPort = 0;
    bool EnableBroadcast = false;
    TProxyInfo ProxyInfo;
    // Set before opening. False starts no listener thread: the owner watches Handle() for readable
    // datagrams and reads them with RecvFrom itself, and OnUDPRead is never raised.
    bool OwnListener = true;

    // Set before opening. True lets a RecvFrom that does not wait take up to kReadBatch waiting
    // datagrams from the kernel in one system call (recvmmsg) and hand them out one per call; a relayed
    // socket always reads one at a time.
    bool BatchReads = false;
    static constexpr int32_t kReadBatch = 16;

    // Raised on the listener thread when a datagram waits; the handler reads one with RecvFrom.
    TNotifyEvent OnUDPRead;
    // Run-time socket errors and failures of the read handler; never raised as exceptions.
    TErrorEvent OnUDPError;

    // One datagram to ip (network order):port, directly or through the relay. False for a
    // zero or broadcast address, port 0, a negative length, a closed socket or a failed send.
    bool SendTo(uint32_t ip, uint16_t port, const void* data, int32_t length);
    // The datagrams in order to ip:port, as SendTo sends each, but handed to the kernel several per
    // system call (sendmmsg) when no relay is used. The number sent from the front; a failure stops
    // the batch there.
    int32_t SendBatch(uint32_t ip, uint16_t port, const TDatagramRef* datagrams, int32_t count);

    // One datagram of at most min(capacity, BufferSize) bytes; length is -1 when nothing could be read
    // (an oversized datagram included: it is consumed and not delivered, errno EMSGSIZE) and 0 for a relayed
    // datagram that does not come from the relay or lacks the relay header. ip is in network order, port in
    // host order. onLoopback, when given, says whether the datagram came in on the loopback interface
    // (relayed ones never count as such). wait, on a socket without its own listener, waits up to
    // kWaitSliceMs for a datagram (closing the socket waits for such a read to end).
    void RecvFrom(void* buffer, int32_t capacity, int32_t& length, uint32_t& ip, uint16_t& port,
                  bool* onLoopback = nullptr, bool wait = false);

    // Whether datagrams already taken from the kernel wait for the next RecvFrom (BatchReads): the
    // socket's readiness no longer shows them, so its reader must not stop reading before they are
    // gone. Only the socket's one reader asks.
    bool Buffered() const { return batchNext_ < batchCount_; }

    // Peer filter (present only while open and bound to one address).
    bool KnowsPeer(uint32_t ip);
    void AddPeer(uint32_t ip);
    void RenewPeerFilter();
    int32_t PeerCount();

    // The descriptor to watch without a listener of its own; -1 when closed. Valid until the close.
    int Handle() const;

    // The local address as the socket reports it (network order / host order), 0 when closed.
    uint32_t LocalIP() const;
    uint16_t LocalPort() const;

private:
    void open();
    void close();
    void bindSuccessive(int fd);
    void applyBufSize(int option, int32_t value, const char* api);
    void listen();
    void report(const std::string& message);
    // Reads what waits into the batch (without waiting); false with errno when nothing was read.
    bool fillBatch();
    // The batch's next datagram, as RecvFrom hands it out.
    void takeBatched(void* buffer, int32_t capacity, int32_t& length, uint32_t& ip, uint16_t& port,
                     bool* onLoopback);

    void startAssociation();
    void endAssociation();
    void associate(int cancelFd);

    std::unique_ptr<TDWORDBloomFilter> peerFilter_;
    std::mutex peerLock_;
    std::atomic<bool> active_{false};
    // The descriptor is read under a shared lock by senders and receivers and replaced only under the
    // exclusive lock, after the listener has stopped. From a close until the next open closing_ is set
    // and no sender takes the shared lock: busy senders (waiting on a full send buffer inside it) can
    // starve neither the close nor the reopen.
    mutable std::shared_mutex fdLock_;
    std::atomic<bool> closing_{false};
    TUniqueFd fd_;
    int32_t sendBufSize_ = 32768;
    int32_t recvBufSize_ = 1 << 20;
    // Relay control connection, and the relay address packed as ip << 16 | port (0 = none).
    std::mutex controlLock_;
    TUniqueFd controlFd_;
    std::atomic<uint64_t> relay_{0};

    std::thread listener_;
    TUniqueFd wakeFd_;  // eventfd that ends the listener's wait
    std::atomic<bool> stopListener_{false};
    // Set by RecvFrom: the last read found a datagram, so the listener calls the handler again
    // without waiting first.
    std::atomic<bool> readSome_{false};

    std::atomic<TProxyAssociation> association_{paFailed};
    std::mutex associationLock_;
    std::condition_variable associationDone_;
    std::atomic<bool> proxyEnabled_{false};
    // The test safety net (SORREL_LOOPBACK_ONLY), read at opening: traffic only to 127.0.0.0/8.
    std::atomic<bool> loopbackOnly_{false};  // set at open, read by senders on any thread
    // The loopback interface's index, read at opening, for IP_PKTINFO.
    unsigned loopbackIndex_ = 1;
    // Datagrams read ahead (BatchReads), used by the socket's one reader only: kReadBatch slots of
    // batchSlot_ bytes, what each holds, and the next to hand out.
    struct TBatched {
        int32_t Length = 0;  // the datagram's true length (longer than the slot: oversized)
        uint32_t Ip = 0;
        uint16_t Port = 0;
        bool OnLoopback = false;
    };
    std::unique_ptr<uint8_t[]> batchData_;
    int32_t batchSlot_ = 0;
    TBatched batchMeta_[kReadBatch];
    int32_t batchNext_ = 0;
    int32_t batchCount_ = 0;
};

}  // namespace sorrel
