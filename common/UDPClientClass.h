// TUDPClient: the message layer over UDP. Framed messages (type 1) of up to 10271 bytes are
// checksummed, scrambled, cut into at most 8 fragments, reassembled on arrival and handed to the
// owner on a pool of work threads; a request waits for the reply with its sequence number. Raw
// datagrams (type 2) only carry a checksum and go to the owner straight from the listener thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/CmdStreamClass.h"
#include "common/Queues.h"
#include "common/ThreadEventClass.h"
#include "common/UDPClass.h"
#include "common/UDPReassembly.h"
#include "platform/UniqueFd.h"

namespace sorrel {

class TUDPClient;

// One incoming framed message as its handler sees it.
struct TRecvData {
    const uint8_t* Body = nullptr;  // valid only during the handler call
    int32_t BodyLength = 0;
    uint8_t* ReplyBuffer = nullptr;  // kReplyCapacity bytes the handler may fill
    int32_t ReplyLength = 0;         // set above 0 to have that many reply bytes sent back
    uint32_t UserID = 0;             // the party that started the exchange
    uint32_t Sequence = 0;
    uint32_t PeerIP = 0;    // network byte order
    uint16_t PeerPort = 0;  // host order
    // Came in on the loopback interface (for a message in fragments: its last fragment did).
    bool OnLoopback = false;
    uint8_t DataType = 1;
    uint8_t Flag = 0;
    TUDP* Socket = nullptr;  // the socket it arrived on; replies leave through it
    // The transport it came through: a handler that answers later (SendMessage with the request's flag
    // and sequence) sends there, while the transport is active.
    TUDPClient* Transport = nullptr;
};

// The identity a message handler runs under: its number and scratch space. The transport's threads
// take one while they handle a message and give it back afterwards, so no two handlers share one.
class TUDPWorkThread {
public:
    int32_t Index() const { return index_; }
    // Scratch stream that handlers may use while they run on this thread.
    TCmdStream Stream;

private:
    friend class TUDPClient;
    explicit TUDPWorkThread(int32_t index) : index_(index) {}

    int32_t index_;
    uint8_t reply_[8192];
};

class TUDPClient {
public:
    using TUDPClientReadEvent = std::function<void(TUDPWorkThread& sender, TRecvData& data)>;
    using TUDPClientFTPDataEvent = std::function<void(TUDP& sender, const uint8_t* buffer, int32_t length,
                                                      uint32_t peerIP, uint16_t peerPort)>;
    // Sender is the object that met the error: the transport, a socket or a work thread.
    using TErrorNotifyEvent = std::function<void(const void* sender, const std::string& message)>;

    static constexpr int32_t kHeadSize = TUDPReassembly::kHeadSize;
    static constexpr int32_t kFragmentSize = TUDPReassembly::kFragmentSize;
    static constexpr int32_t kMaxFragments = TUDPReassembly::kMaxFragments;
    static constexpr int32_t kMaxMessage = kMaxFragments * kFragmentSize - 1;  // 10271
    static constexpr int32_t kMaxDatagram = kHeadSize + kFragmentSize;         // 1300
    static constexpr int32_t kRawHeadSize = 5;
    static constexpr int32_t kBlockHeadSize = 12;
    static constexpr int32_t kBlockSize = kBlockHeadSize + kMaxDatagram;  // 1312
    static constexpr int32_t kReplyCapacity = 8192;
    static constexpr int32_t kMaxSockets = 10;
    // Partial messages kept at once, in all and from one sender.
    static constexpr int32_t kMaxPartials = TUDPReassembly::kMaxPartials;
    static constexpr int32_t kMaxPartialsPerSender = TUDPReassembly::kMaxPartialsPerSender;

    TUDPClient();
    ~TUDPClient();
    TUDPClient(const TUDPClient&) = delete;
    TUDPClient& operator=(const TUDPClient&) = delete;

    // Opening raises EUDPError when no socket can be bound; closing ends every wait with false, stops
    // the listeners and joins the work threads before the sockets are freed.
    bool Active() const { return active_.load(std::memory_order_acquire); }
    void SetActive(bool value);

    // Ignored while active; after opening it holds the port the primary socket bound.
    int32_t DefaultPort() const { return defaultPort_.load(); }
    void SetDefaultPort(int32_t value);

    // Set before opening: one socket on each local IPv4 address. The setting is never changed by the
    // transport; MultiAddressBound() says whether an open took it (it needs two addresses or more).
    bool UsedMulIPBind = false;
    bool MultiAddressBound() const { return multiBound_.load(std::memory_order_acquire); }
    // Without the multi-address bind: the one local IPv4 address (network order) to bind; 0 binds
    // every address. Ignored while active.
    uint32_t BindAddress = 0;
    std::atomic<uint32_t> UserID;
    bool ServerMode = false;
    int32_t MaxBufferCount = 256;
    // Set before opening: the sockets read waiting datagrams several per system call (TUDP::BatchReads).
    bool BatchReads = false;
    // Set before opening: the senders (address in network byte order) whose framed messages are handled
    // one at a time, in the order they were read, each sender apart (a command channel whose commands
    // must not change places); others are handled several at once. None when unset.
    std::function<bool(uint32_t ip)> InOrderFrom;
    int32_t WorkThreadCount = 5;
    // The program's stop flag: request waits and the maintenance thread end when it is set.
    const std::atomic<bool>* StopFlag = nullptr;

    TUDPClientReadEvent OnUDPClientRead;
    TUDPClientFTPDataEvent OnUDPClientFTPData;
    TErrorNotifyEvent OnUDPClientError;
    // A reply to this program's user id that no request waits for any more (it came late, after its
    // wait ended); on a work thread. The message is only a sign of life: it is not read further.
    std::function<void(const TRecvData& data)> OnLateReply;

    // The host's IPv4 addresses (network order) for the multi-address bind; tests put loopback
    // addresses here. Unset means the addresses of the machine's interfaces that are up.
    std::function<std::vector<uint32_t>()> LocalAddresses;
    // How long the fragments of one message may take to arrive.
    uint32_t ReassemblyTimeoutMs = 30000;
    // How long a request that sent looks for its reply before it sleeps; zero sleeps at once
    // (bench_udp compares the settings).
    std::chrono::microseconds ReplySpin{0};

    uint32_t NextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Sends without waiting, flag 0. User id 0 means UserID; a fragmented message with sequence 0
    // gets a new one. True when every datagram was sent.
    bool SendData(uint32_t ip, uint16_t port, const void* data, int32_t length, uint32_t sequence = 0,
                  uint32_t userID = 0);
    // Sends a request (flag 1) and waits for its reply from ip:port. True with replyLength when a
    // reply of at most replyCapacity bytes arrived in time; the buffer is never written after return.
    // A set cancel flag ends the wait like the stop flag does (within one 10 ms slice).
    bool SendAndWait(uint32_t ip, uint16_t port, const void* data, int32_t length, void* replyBuffer,
                     int32_t replyCapacity, int32_t& replyLength, uint32_t sequence = 0, uint32_t userID = 0,
                     uint32_t timeoutMs = 250, const std::atomic<bool>* cancel = nullptr);
    // One of several requests sent together by SendAndWaitAll.
    struct TRequest {
        const void* Data = nullptr;
        int32_t Length = 0;
        uint32_t Sequence = 0;  // 0: a new number is given at the first send and kept for the tries after
        void* ReplyBuffer = nullptr;
        int32_t ReplyCapacity = 0;
        int32_t ReplyLength = 0;  // > 0 once answered: an answered request is not sent again
    };
    // Sends every request not answered yet (flag 1, each with its own sequence number) without waiting
    // between them, then waits until each has its reply or timeoutMs has passed since the sends: a try of
    // them all in the time of one. The number answered so far; ends like SendAndWait.
    int32_t SendAndWaitAll(uint32_t ip, uint16_t port, std::span<TRequest> requests, uint32_t userID = 0,
                           uint32_t timeoutMs = 250, const std::atomic<bool>* cancel = nullptr);
    // A ready datagram as it is. Socket null: with the multi-address bind the first socket that knows
    // the peer, else the primary socket.
    bool SendBuffer(uint32_t ip, uint16_t port, const void* data, int32_t length, TUDP* socket = nullptr);
    // Ready datagrams to one address through the socket SendBuffer would choose, several per system
    // call: the number sent from the front.
    int32_t SendBatch(uint32_t ip, uint16_t port, const TDatagramRef* datagrams, int32_t count);
    bool SendMessage(uint32_t ip, uint16_t port, const void* data, int32_t length, uint8_t flag,
                     uint32_t sequence, uint32_t userID, TUDP* socket = nullptr);

    // The first socket (the service points its SOCKS5 relay at it); null while closed.
    TUDP* PrimarySocket() const { return primary_; }
    int32_t SocketCount() const;
    TUDP* Socket(int32_t index) const;

    // Partial messages held now (for tests and diagnostics).
    int32_t PartialCount() const;

private:
    struct Waiter;

    void open();
    void close();
    std::vector<uint32_t> hostAddresses() const;
    std::unique_ptr<TUDP> makeSocket(uint32_t ip, int32_t eventIndex);
    // Under socketsLock_ (shared): with the multi-address bind the first socket that knows the peer,
    // else the primary socket while open; null when none.
    TUDP* senderFor(uint32_t ip);
    void report(const void* sender, const std::string& message);
    void reportException(const void* sender, const char* where, const std::exception& e);

    enum class TRead { Empty, More, Reply, Raw, Framed };
    void watchSockets();
    void rearm(size_t slot);
    // Gives the socket whose token this thread holds, with block (may be null), to a transport thread.
    void handOn(size_t slot, void* block);
    void disarm(size_t slot);
    void release(size_t slot);
    void readLoop();
    void takeHanded();
    void readSocket(size_t slot, void* block);
    TRead receive(TUDP& socket, size_t slot, void*& block, bool wait = false);
    void handleRaw(TUDP& socket, void* block);
    void work(TUDPWorkThread& worker, void* block);
    void readForReply(Waiter& waiter, std::chrono::steady_clock::time_point deadline,
                      const std::atomic<bool>* cancel);
    // Under waitLock_ (held by lock): until the waiter has its reply, the deadline passes, the client
    // closes or a stop or cancel flag is raised.
    void awaitReply(std::unique_lock<std::mutex>& lock, Waiter& waiter,
                    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);
    void freeBlock(void* block);
    void processDatagram(TUDPWorkThread& worker, uint8_t* block);
    void handleMessage(TUDPWorkThread& worker, TRecvData& data);
    bool deliverReply(const TRecvData& data);
    void maintainPeerFilters(TThreadEvent& thread);

    TUDP* primary_ = nullptr;
    std::vector<std::unique_ptr<TUDP>> sockets_;
    // Held shared while a socket of the list is used, exclusively while the list changes.
    mutable std::shared_mutex socketsLock_;
    std::atomic<bool> active_{false};
    // What the last open made of UsedMulIPBind; read by the senders and readers while a reopen runs.
    std::atomic<bool> multiBound_{false};
    // Read from any thread (a reopen writes it while others ask for the port).
    std::atomic<int32_t> defaultPort_{2010};
    std::atomic<uint32_t> sequence_;

    std::mutex waitLock_;
    std::vector<Waiter*> waiting_;
    TUDPReassembly reassembly_;

    // Receiving. WorkThreadCount + 1 threads wait together on epoll_ for any socket to turn readable;
    // the kernel wakes one of them per ready socket (a one-shot watch). One thread at a time reads a
    // socket: the one that turns its token from armed to held, until it gives it back and re-arms the
    // watch. Raw datagrams are handled by the holder before it reads on, so each socket's raw datagrams
    // reach their handler one at a time and in arrival order; a holder that finds the socket empty
    // after raw datagrams yields its processor once and looks again before it sleeps, so a burst is
    // read in one wake. A framed datagram is handled by the thread that read it, right after giving
    // the socket back, under a free handler identity: one sleeping thread woken per datagram, with no
    // hand-over in between. When every identity is in use
    // the reader queues the datagram in the pool's ready queue and reads on; a handler that finishes
    // takes the queue's next datagram before it gives its identity back, so one thread always stays
    // free to read, and with one identity messages are handled in arrival order.
    // A request waiting for its reply takes the token of a lone socket when it is armed and reads the
    // reply itself, so the reply wakes no other thread. It hands anything else it reads, together with
    // the token, to a transport thread (token handed, workEvent_ written) and waits on as before.
    enum : int { kArmed = 0, kHeld = 1, kHanded = 2 };
    std::vector<std::unique_ptr<TUDPWorkThread>> workers_;
    std::vector<std::thread> threads_;
    TUniqueFd epoll_;
    TUniqueFd stopEvent_;  // level-triggered in epoll_: once written, every thread sees it
    TUniqueFd workEvent_;  // edge-triggered in epoll_: each write wakes one thread to take a token
    std::unique_ptr<std::atomic<int>[]> tokens_;  // one per socket
    std::vector<void*> handed_;                   // the datagram handed with a token
    std::mutex handLock_;  // guards idle_, the pool's ready queue and busySenders_ together
    std::vector<TUDPWorkThread*> idle_;
    // InOrderFrom's senders: a client's delete and the re-add it sends right after never change places
    // on two threads. The senders (address and port) a work thread handles a message of now, each with
    // the blocks that came from it meanwhile; that thread takes them in turn, and no thread ever waits
    // for another. A sender holds at most three quarters of the pool waiting: a client's burst of
    // unanswered commands (a delete of many tasks) fits, and a flood from one still leaves blocks for the
    // others (what comes beyond is dropped, as a datagram lost on the way).
    std::unordered_map<uint64_t, std::deque<void*>> busySenders_;
    size_t senderWaitingLimit() const;
    bool inOrder(const void* block) const;
    // Under handLock_: a block of a busy sender joins its waiting ones (true), or is dropped into
    // dropped when they are full (true); false when its sender is not busy.
    bool waitBehindSender(void* block, std::vector<void*>& dropped);
    // Under handLock_: the block's sender is busy from now on, when it is one of InOrderFrom's.
    void takeSender(const void* block);
    std::atomic<bool> stopWorkers_{false};

    std::unique_ptr<TThreadEvent> maintenance_;
    std::mutex maintenanceLock_;
    std::condition_variable maintenanceWake_;

    std::unique_ptr<TStaticBufferQueue> pool_;
};

}  // namespace sorrel
