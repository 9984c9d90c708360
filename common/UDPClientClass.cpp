#include "common/UDPClientClass.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <typeinfo>

#include "common/Encrypt.h"
#include "common/WorkerGuard.h"
#include "platform/ExceptionName.h"
#include "platform/NetInterfaces.h"
#include "platform/ThreadName.h"
#include "platform/Tick.h"
#include "platform/WaitRules.h"

namespace sorrel {
namespace {

uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Head of a receive block: the socket's slot in the list, whether the listener has already checked
// and unscrambled the datagram and whether it came in on the loopback interface, the sender and the
// datagram's length.
struct BlockHead {
    uint16_t slot;
    uint8_t checked;
    uint8_t onLoopback;
    uint32_t ip;
    uint16_t port;
    uint16_t length;
};
static_assert(sizeof(BlockHead) == TUDPClient::kBlockHeadSize);

// The sender of a received block: its address and port.
uint64_t senderOf(const void* block) {
    BlockHead head;
    std::memcpy(&head, block, sizeof head);
    return uint64_t(head.ip) << 16 | head.port;
}

}  // namespace

// A request waiting for its reply; lives on the waiting thread's stack.
struct TUDPClient::Waiter {
    uint32_t sequence = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t* buffer = nullptr;
    int32_t capacity = 0;
    int32_t length = 0;
    std::atomic<bool> done{false};  // set with length, for the look before sleeping
    std::condition_variable arrived;
};

TUDPClient::TUDPClient() {
    std::random_device seed;
    std::mt19937 random(seed());
    UserID = 10 + random() % 4999990;
    sequence_ = random() % 10000;
}

TUDPClient::~TUDPClient() {
    close();
}

void TUDPClient::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        open();
    else
        close();
}

void TUDPClient::SetDefaultPort(int32_t value) {
    if (!Active()) defaultPort_ = value;
}

int32_t TUDPClient::SocketCount() const {
    std::shared_lock lock(socketsLock_);
    return static_cast<int32_t>(sockets_.size());
}

TUDP* TUDPClient::Socket(int32_t index) const {
    std::shared_lock lock(socketsLock_);
    return index >= 0 && index < static_cast<int32_t>(sockets_.size()) ? sockets_[index].get() : nullptr;
}

int32_t TUDPClient::PartialCount() const {
    return reassembly_.Count();
}

void TUDPClient::report(const void* sender, const std::string& message) {
    if (OnUDPClientError) OnUDPClientError(sender, message);
}

void TUDPClient::reportException(const void* sender, const char* where, const std::exception& e) {
    report(sender, std::string("\"") + where + "\" raised exception class [" + ExceptionClassName(e) +
                       "] with message \"" + e.what() + "\"");
}

// ---------------------------------------------------------------------------------------------------
// Opening and closing

std::vector<uint32_t> TUDPClient::hostAddresses() const {
    std::vector<uint32_t> result;
    for (const TNetInterface& i : ListIPv4Interfaces())
        if (i.Up && std::find(result.begin(), result.end(), i.Address) == result.end())
            result.push_back(i.Address);
    return result;
}

std::unique_ptr<TUDP> TUDPClient::makeSocket(uint32_t ip, int32_t eventIndex) {
    auto socket = std::make_unique<TUDP>();
    socket->DefaultIP = ip;
    socket->EventIndex = eventIndex;
    socket->DefaultPort = static_cast<uint16_t>(defaultPort_);
    socket->AutoIncPort = !ServerMode;
    socket->OwnListener = false;  // the transport's threads read every socket
    socket->BatchReads = BatchReads;
    socket->OnUDPError = [this](TUDP& s, const std::string& message) { report(&s, message); };
    return socket;
}

void TUDPClient::open() {
    if (defaultPort_ <= 0 || defaultPort_ > 65535) throw EUDPError("监听的端口号为0!");
    std::vector<uint32_t> addresses;
    if (UsedMulIPBind) addresses = LocalAddresses ? LocalAddresses() : hostAddresses();
    const bool multiBind = addresses.size() >= 2;

    pool_ = std::make_unique<TStaticBufferQueue>(kBlockSize, std::max(MaxBufferCount, 1));
    stopWorkers_ = false;
    idle_.clear();
    busySenders_.clear();
    active_.store(true, std::memory_order_release);
    try {
        std::unique_lock lock(socketsLock_);
        multiBound_.store(multiBind, std::memory_order_release);
        if (multiBind) {
            std::string lastError;
            const size_t n = std::min<size_t>(addresses.size(), kMaxSockets);
            for (size_t i = 0; i < n; ++i) {
                auto socket = makeSocket(addresses[i], static_cast<int32_t>(i + 1));
                try {
                    socket->SetActive(true);
                    sockets_.push_back(std::move(socket));
                } catch (const EUDPError& e) {
                    lastError = e.what();  // this address is left out
                }
            }
            if (sockets_.empty()) throw EUDPError(lastError);
        } else {
            auto socket = makeSocket(BindAddress, 1);
            socket->SetActive(true);
            sockets_.push_back(std::move(socket));
        }
        primary_ = sockets_.front().get();
        defaultPort_ = primary_->DefaultPort;
        watchSockets();
    } catch (...) {
        active_ = false;
        std::unique_lock lock(socketsLock_);
        multiBound_ = false;
        sockets_.clear();
        primary_ = nullptr;
        pool_.reset();
        epoll_.Reset();
        stopEvent_.Reset();
        workEvent_.Reset();
        throw;
    }

    const int32_t handlers = std::max(WorkThreadCount, 1);
    for (int32_t i = 0; i < handlers; ++i)
        workers_.push_back(std::unique_ptr<TUDPWorkThread>(new TUDPWorkThread(i)));
    // Handed out from the back: the first identities go first.
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it)
        idle_.push_back(it->get());
    // One thread more than identities, so one is free to read while every identity is in use.
    for (int32_t i = 0; i <= handlers; ++i)
        threads_.emplace_back([this] {
            NameThisThread("udp reader");
            RunGuarded(
                "TUDPWorkThread", [&] { readLoop(); },
                [&](const std::string& reason) { report(this, "TUDPWorkThread ended: " + reason); });
        });
    if (multiBind) {
        maintenance_ = std::make_unique<TThreadEvent>([this](TThreadEvent& t) { maintainPeerFilters(t); });
        maintenance_->Start();
    }
}

void TUDPClient::close() {
    if (!active_.exchange(false)) return;
    try {
        {
            std::lock_guard lock(waitLock_);
            for (Waiter* w : waiting_)
                w->arrived.notify_all();
        }
        if (maintenance_) {
            maintenance_->RequestStop();
            {
                std::lock_guard lock(maintenanceLock_);
                maintenanceWake_.notify_all();
            }
            maintenance_.reset();
        }
        // The threads finish what they handle and leave; then the sockets close under nobody's reads.
        stopWorkers_.store(true, std::memory_order_release);
        const uint64_t one = 1;
        if (::write(stopEvent_.Get(), &one, sizeof one) < 0) {
            // An eventfd takes one write; the threads also see stopWorkers_ between datagrams.
        }
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
        idle_.clear();
        busySenders_.clear();  // their blocks go with the pool
        workers_.clear();
        // Exclusively: a request reading its reply holds the list shared until it sees the stop event.
        std::unique_lock lock(socketsLock_);
        for (auto& socket : sockets_)
            socket->SetActive(false);
        epoll_.Reset();
        stopEvent_.Reset();
        workEvent_.Reset();
        primary_ = nullptr;
        sockets_.clear();
        pool_.reset();
    } catch (const std::exception& e) {
        reportException(this, "TUDPClient.CloseUDPClient", e);
    }
}

void TUDPClient::maintainPeerFilters(TThreadEvent& thread) {
    auto stopped = [&] { return thread.StopRequested() || !Active() || (StopFlag && StopFlag->load()); };
    while (!stopped()) {
        for (int i = 0; i < 601; ++i) {
            std::unique_lock lock(maintenanceLock_);
            maintenanceWake_.wait_for(lock, std::chrono::milliseconds(500), stopped);
            if (stopped()) return;
        }
        std::shared_lock lock(socketsLock_);
        for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it)
            (*it)->RenewPeerFilter();
    }
}

// ---------------------------------------------------------------------------------------------------
// Sending

TUDP* TUDPClient::senderFor(uint32_t ip) {
    if (MultiAddressBound())
        for (auto& s : sockets_)
            if (s->KnowsPeer(ip)) return s.get();
    return primary_ != nullptr && primary_->Active() ? primary_ : nullptr;
}

bool TUDPClient::SendBuffer(uint32_t ip, uint16_t port, const void* data, int32_t length, TUDP* socket) {
    if (ip == 0 || port == 0) return false;
    std::shared_lock lock(socketsLock_);
    if (socket == nullptr) socket = senderFor(ip);
    return socket != nullptr && socket->SendTo(ip, port, data, length);
}

int32_t TUDPClient::SendBatch(uint32_t ip, uint16_t port, const TDatagramRef* datagrams, int32_t count) {
    if (ip == 0 || port == 0) return 0;
    std::shared_lock lock(socketsLock_);
    TUDP* socket = senderFor(ip);
    return socket != nullptr ? socket->SendBatch(ip, port, datagrams, count) : 0;
}

bool TUDPClient::SendMessage(uint32_t ip, uint16_t port, const void* data, int32_t length, uint8_t flag,
                             uint32_t sequence, uint32_t userID, TUDP* socket) {
    if (!Active() || data == nullptr || length < 1 || length > kMaxMessage) return false;
    if (userID == 0) userID = UserID.load();
    int32_t count = 1;
    if (length > kFragmentSize) {
        if (sequence == 0) sequence = NextSequence();
        count = (length + kFragmentSize - 1) / kFragmentSize;
    }
    const uint8_t* body = static_cast<const uint8_t*>(data);
    uint8_t datagram[kMaxDatagram];
    for (int32_t i = 0; i < count; ++i) {
        const int32_t n = std::min(kFragmentSize, length - i * kFragmentSize);
        datagram[0] = 1;
        datagram[1] = flag;
        writeLE32(datagram + 6, userID);
        writeLE32(datagram + 10, sequence);
        datagram[14] = static_cast<uint8_t>(count);
        datagram[15] = static_cast<uint8_t>(i);
        std::memcpy(datagram + kHeadSize, body + i * kFragmentSize, n);
        writeLE32(datagram + 2, EncryptPacket(datagram + 6, kHeadSize - 6 + n));
        // A lost fragment loses the message: say so rather than report the last fragment's luck.
        if (!SendBuffer(ip, port, datagram, kHeadSize + n, socket)) return false;
    }
    return true;
}

bool TUDPClient::SendData(uint32_t ip, uint16_t port, const void* data, int32_t length, uint32_t sequence,
                          uint32_t userID) {
    return SendMessage(ip, port, data, length, 0, sequence, userID, nullptr);
}

bool TUDPClient::SendAndWait(uint32_t ip, uint16_t port, const void* data, int32_t length, void* replyBuffer,
                             int32_t replyCapacity, int32_t& replyLength, uint32_t sequence, uint32_t userID,
                             uint32_t timeoutMs, const std::atomic<bool>* cancel) {
    replyLength = 0;
    AssertMayWait("A wait for a datagram's answer");
    if (!Active() || replyBuffer == nullptr || replyCapacity < 1) return false;
    if (userID == 0) userID = UserID.load();
    if (sequence == 0) sequence = NextSequence();
    Waiter waiter;
    waiter.sequence = sequence;
    waiter.ip = ip;
    waiter.port = port;
    waiter.buffer = static_cast<uint8_t*>(replyBuffer);
    waiter.capacity = replyCapacity;
    {
        std::lock_guard lock(waitLock_);
        waiting_.push_back(&waiter);
    }
    const bool sent = SendMessage(ip, port, data, length, 1, sequence, userID, nullptr);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (sent && ReplySpin.count() > 0) {
        const auto spinUntil = std::min(deadline, Clock::now() + ReplySpin);
        while (!waiter.done.load(std::memory_order_acquire) && Clock::now() < spinUntil)
            std::this_thread::yield();
    }
    if (sent && !waiter.done.load(std::memory_order_acquire)) readForReply(waiter, deadline, cancel);
    std::unique_lock lock(waitLock_);
    if (sent) awaitReply(lock, waiter, deadline, cancel);
    std::erase(waiting_, &waiter);
    replyLength = waiter.length;
    return waiter.length > 0;
}

int32_t TUDPClient::SendAndWaitAll(uint32_t ip, uint16_t port, std::span<TRequest> requests, uint32_t userID,
                                   uint32_t timeoutMs, const std::atomic<bool>* cancel) {
    auto answered = [&] {
        return int32_t(std::count_if(requests.begin(), requests.end(),
                                     [](const TRequest& r) { return r.ReplyLength > 0; }));
    };
    AssertMayWait("A wait for the answers of datagrams");
    if (!Active()) return answered();
    if (userID == 0) userID = UserID.load();
    // Every waiter is listed before the first send, so no answer can come before its waiter.
    std::vector<std::unique_ptr<Waiter>> waiters(requests.size());
    {
        std::lock_guard lock(waitLock_);
        for (size_t i = 0; i < requests.size(); ++i) {
            TRequest& r = requests[i];
            if (r.ReplyLength > 0 || r.ReplyBuffer == nullptr || r.ReplyCapacity < 1) continue;
            if (r.Sequence == 0) r.Sequence = NextSequence();
            auto waiter = std::make_unique<Waiter>();
            waiter->sequence = r.Sequence;
            waiter->ip = ip;
            waiter->port = port;
            waiter->buffer = static_cast<uint8_t*>(r.ReplyBuffer);
            waiter->capacity = r.ReplyCapacity;
            waiting_.push_back(waiter.get());
            waiters[i] = std::move(waiter);
        }
    }
    std::vector<bool> sent(requests.size(), false);
    for (size_t i = 0; i < requests.size(); ++i)
        if (waiters[i])
            sent[i] = SendMessage(ip, port, requests[i].Data, requests[i].Length, 1, requests[i].Sequence,
                                  userID, nullptr);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(waitLock_);
    for (size_t i = 0; i < requests.size(); ++i)
        if (waiters[i] && sent[i]) awaitReply(lock, *waiters[i], deadline, cancel);
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!waiters[i]) continue;
        std::erase(waiting_, waiters[i].get());
        requests[i].ReplyLength = waiters[i]->length;
    }
    lock.unlock();
    return answered();
}

void TUDPClient::awaitReply(std::unique_lock<std::mutex>& lock, Waiter& waiter,
                            std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel) {
    // Woken by the reply or by closing; the slices only serve to notice the program's stop flag.
    while (waiter.length == 0 && Active() && !(StopFlag && StopFlag->load()) && !(cancel && cancel->load())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        waiter.arrived.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
}

// ---------------------------------------------------------------------------------------------------
// Receiving

namespace {

constexpr uint64_t kStopTag = ~uint64_t{0};
constexpr uint64_t kWorkTag = ~uint64_t{0} - 1;

// After a read that gave nothing: whether the socket may hold more (a datagram was consumed and
// dropped, or a pending error was taken) rather than being empty or closed.
bool mayHoldMore(int error) {
    return error == EMSGSIZE || error == ECONNREFUSED || error == ECONNRESET || error == EINTR ||
           error == EHOSTUNREACH || error == ENETUNREACH;
}

}  // namespace

void TUDPClient::watchSockets() {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throw EUDPError(SocketErrorText(errno, "epoll_create1"));
    stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_) throw EUDPError(SocketErrorText(errno, "eventfd"));
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, stopEvent_.Get(), &stop) != 0)
        throw EUDPError(SocketErrorText(errno, "epoll_ctl"));
    workEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!workEvent_) throw EUDPError(SocketErrorText(errno, "eventfd"));
    epoll_event work{};
    work.events = EPOLLIN | EPOLLET;
    work.data.u64 = kWorkTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, workEvent_.Get(), &work) != 0)
        throw EUDPError(SocketErrorText(errno, "epoll_ctl"));
    tokens_ = std::make_unique<std::atomic<int>[]>(sockets_.size());
    for (size_t slot = 0; slot < sockets_.size(); ++slot)
        tokens_[slot].store(kArmed);
    handed_.assign(sockets_.size(), nullptr);
    for (size_t slot = 0; slot < sockets_.size(); ++slot) {
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLONESHOT;
        watch.data.u64 = slot;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, sockets_[slot]->Handle(), &watch) != 0)
            throw EUDPError(SocketErrorText(errno, "epoll_ctl"));
    }
}

void TUDPClient::rearm(size_t slot) {
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLONESHOT;
    watch.data.u64 = slot;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, sockets_[slot]->Handle(), &watch) != 0)
        report(sockets_[slot].get(), SocketErrorText(errno, "epoll_ctl"));
}

// Keeps the transport's threads from being woken by a socket that a request reads.
void TUDPClient::disarm(size_t slot) {
    epoll_event watch{};
    watch.events = EPOLLONESHOT;
    watch.data.u64 = slot;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, sockets_[slot]->Handle(), &watch) != 0)
        report(sockets_[slot].get(), SocketErrorText(errno, "epoll_ctl"));
}

// Gives the socket's token back. Armed first: a thread woken by the re-armed watch must find it so.
void TUDPClient::release(size_t slot) {
    tokens_[slot].store(kArmed, std::memory_order_release);
    rearm(slot);
}

void TUDPClient::readLoop() {
    const int epoll = epoll_.Get();
    epoll_event event{};
    while (!stopWorkers_.load(std::memory_order_acquire)) {
        const int n = ::epoll_wait(epoll, &event, 1, -1);
        if (n < 0 && errno != EINTR) {
            report(this, SocketErrorText(errno, "epoll_wait"));
            return;
        }
        if (n <= 0 || event.data.u64 == kStopTag) continue;
        if (event.data.u64 == kWorkTag) {
            takeHanded();
            continue;
        }
        const size_t slot = static_cast<size_t>(event.data.u64);
        // A request may have taken the socket since the watch fired.
        int expected = kArmed;
        if (tokens_[slot].compare_exchange_strong(expected, kHeld, std::memory_order_acq_rel))
            readSocket(slot, nullptr);
    }
}

// Takes over every socket that a request handed on, with the datagram it could not deal with.
void TUDPClient::takeHanded() {
    uint64_t count = 0;
    if (::read(workEvent_.Get(), &count, sizeof count) < 0) {
        // Already read by another thread: each write still woke one thread.
    }
    for (size_t slot = 0; slot < sockets_.size(); ++slot) {
        int expected = kHanded;
        if (tokens_[slot].compare_exchange_strong(expected, kHeld, std::memory_order_acq_rel))
            readSocket(slot, handed_[slot]);
    }
}

void TUDPClient::freeBlock(void* block) {
    if (!pool_->FreeBuffer(block)) report(this, "FreeMem error");
}

// One datagram from the socket this thread alone reads now. One-fragment replies are delivered here;
// a raw datagram with the right checksum, or a framed datagram to handle, comes back in block.
TUDPClient::TRead TUDPClient::receive(TUDP& socket, size_t slot, void*& out, bool wait) {
    int32_t length = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    void* block = nullptr;
    if (!pool_->AllocBuffer(block)) {
        uint8_t scratch[kMaxDatagram];
        errno = 0;
        socket.RecvFrom(scratch, sizeof scratch, length, ip, port);
        return length >= 0 || mayHoldMore(errno) ? TRead::More : TRead::Empty;
    }
    struct Release {
        TUDPClient* self;
        void* block;
        ~Release() {
            if (block) self->freeBlock(block);
        }
    } release{this, block};

    uint8_t* datagram = static_cast<uint8_t*>(block) + kBlockHeadSize;
    bool onLoopback = false;
    errno = 0;
    socket.RecvFrom(datagram, kMaxDatagram, length, ip, port, &onLoopback, wait);
    if (length < 0) return mayHoldMore(errno) ? TRead::More : TRead::Empty;
    if (length == 0) return TRead::More;
    if (datagram[0] == 2) {
        if (length < kRawHeadSize ||
            CalcCRC32(datagram + kRawHeadSize, length - kRawHeadSize) != readLE32(datagram + 1))
            return TRead::More;
        const BlockHead head{static_cast<uint16_t>(slot),  0, onLoopback, ip, port,
                             static_cast<uint16_t>(length)};
        std::memcpy(block, &head, sizeof head);
        release.block = nullptr;
        out = block;
        return TRead::Raw;
    }
    bool checked = false;
    if (datagram[0] == 1 && (datagram[1] & 1) && length >= kHeadSize) {
        // A one-fragment reply goes to its waiting request from here; other requests go on already
        // checked.
        if (!DecryptPacket(readLE32(datagram + 2), datagram + 6, length - 6)) return TRead::More;
        checked = true;
        TRecvData reply;
        reply.UserID = readLE32(datagram + 6);
        reply.Sequence = readLE32(datagram + 10);
        if (datagram[14] == 1 && reply.UserID == UserID.load() && reply.Sequence != 0) {
            if (!Active()) return TRead::More;
            if (MultiAddressBound()) socket.AddPeer(ip);
            reply.Body = datagram + kHeadSize;
            reply.BodyLength = length - kHeadSize;
            reply.PeerIP = ip;
            reply.PeerPort = port;
            deliverReply(reply);
            return TRead::Reply;
        }
    }
    const BlockHead head{static_cast<uint16_t>(slot),  checked, onLoopback, ip, port,
                         static_cast<uint16_t>(length)};
    std::memcpy(block, &head, sizeof head);
    release.block = nullptr;
    out = block;
    return TRead::Framed;
}

void TUDPClient::handleRaw(TUDP& socket, void* block) {
    BlockHead head;
    std::memcpy(&head, block, sizeof head);
    const uint8_t* datagram = static_cast<const uint8_t*>(block) + kBlockHeadSize;
    if (OnUDPClientFTPData) {
        try {
            OnUDPClientFTPData(socket, datagram + kRawHeadSize, head.length - kRawHeadSize, head.ip,
                               head.port);
        } catch (const std::exception& e) {
            report(&socket, "OnUDPRead \"" + ExceptionClassName(e) + "\" Excpetion: " + e.what());
        } catch (...) {
            report(&socket, "OnUDPRead \"unknown\" Excpetion: ");
        }
    }
    freeBlock(block);
}

// Reads the socket whose token this thread holds until it is empty, starting with block when one was
// handed on with the token; gives the token back at the end, or before it handles a framed datagram.
void TUDPClient::readSocket(size_t slot, void* block) {
    TUDP& socket = *sockets_[slot];
    bool rawSinceYield = false;
    while (!stopWorkers_.load(std::memory_order_acquire)) {
        TRead read = TRead::Framed;
        if (block == nullptr)
            read = receive(socket, slot, block);
        else if (static_cast<const uint8_t*>(block)[kBlockHeadSize] == 2)
            read = TRead::Raw;
        if (read == TRead::More) continue;
        if (read == TRead::Raw) {
            handleRaw(socket, block);
            block = nullptr;
            rawSinceYield = true;
            continue;
        }
        if (read == TRead::Empty && rawSinceYield) {
            // Raw datagrams come in bursts (a peer's answer to one block request), and the sender's
            // sending woke this thread, often onto its own processor: giving way once lets it send the
            // rest, which is then read in this wake, not in one wake each. Once only after datagrams
            // came, so the socket is never polled while it stays empty.
            rawSinceYield = false;
            ::sched_yield();
            continue;
        }
        // A reply handed to its request ends the read, unless datagrams read with it still wait.
        if (read == TRead::Reply && socket.Buffered()) continue;
        if (read != TRead::Framed) break;
        TUDPWorkThread* worker = nullptr;
        bool queued = false;
        std::vector<void*> dropped;
        {
            std::lock_guard lock(handLock_);
            if (waitBehindSender(block, dropped)) {
                queued = true;
            } else if (!idle_.empty()) {
                worker = idle_.back();
                idle_.pop_back();
                takeSender(block);
            } else {
                queued = pool_->PushReady(block);
            }
        }
        for (void* gone : dropped)
            freeBlock(gone);
        if (worker) {
            // Another thread may read the socket while this one handles the datagram. Datagrams already
            // read show no readiness: the socket is handed on with them, so none waits behind a
            // handler that takes long.
            if (socket.Buffered())
                handOn(slot, nullptr);
            else
                release(slot);
            work(*worker, block);
            return;
        }
        if (!queued) {
            report(this, "UDPRead: InsertNode faild!");
            freeBlock(block);
        }
        block = nullptr;
    }
    if (block) freeBlock(block);
    release(slot);
}

// Handles block under worker's identity, then whatever was queued meanwhile, and gives the identity
// back when the queue is empty.
void TUDPClient::work(TUDPWorkThread& worker, void* block) {
    for (;;) {
        const uint64_t sender = senderOf(block);
        const bool ordered = inOrder(block);
        try {
            processDatagram(worker, static_cast<uint8_t*>(block));
        } catch (const std::exception& e) {
            reportException(&worker, "TUDPWorkThread.Execute", e);
        } catch (...) {
            report(&worker, "\"TUDPWorkThread.Execute\" raised " + CurrentExceptionText());
        }
        freeBlock(block);
        std::vector<void*> dropped;
        bool more = false;
        {
            std::lock_guard lock(handLock_);
            // The sender's next message first: what came from it meanwhile waits for this thread.
            const auto at = ordered ? busySenders_.find(sender) : busySenders_.end();
            if (at != busySenders_.end() && !at->second.empty() &&
                !stopWorkers_.load(std::memory_order_acquire)) {
                block = at->second.front();
                at->second.pop_front();
                more = true;
            } else {
                if (at != busySenders_.end()) {
                    dropped.assign(at->second.begin(), at->second.end());
                    busySenders_.erase(at);
                }
                while (!stopWorkers_.load(std::memory_order_acquire) && pool_->PopReady(block)) {
                    if (waitBehindSender(block, dropped)) continue;
                    takeSender(block);
                    more = true;
                    break;
                }
                if (!more) idle_.push_back(&worker);
            }
        }
        for (void* gone : dropped)
            freeBlock(gone);
        if (!more) return;
    }
}

size_t TUDPClient::senderWaitingLimit() const {
    return size_t(std::max(MaxBufferCount * 3 / 4, 1));
}

bool TUDPClient::inOrder(const void* block) const {
    if (!InOrderFrom) return false;
    BlockHead head;
    std::memcpy(&head, block, sizeof head);
    return InOrderFrom(head.ip);
}

void TUDPClient::takeSender(const void* block) {
    if (inOrder(block)) busySenders_.try_emplace(senderOf(block));
}

bool TUDPClient::waitBehindSender(void* block, std::vector<void*>& dropped) {
    if (busySenders_.empty()) return false;
    const auto at = busySenders_.find(senderOf(block));
    if (at == busySenders_.end()) return false;
    if (at->second.size() < senderWaitingLimit())
        at->second.push_back(block);
    else
        dropped.push_back(block);
    return true;
}

// The request reads the lone socket itself while no other thread does, until its reply comes, the
// wait ends, or a datagram for someone else comes: that one goes, with the socket, to a transport
// thread, and the request waits on for a thread to deliver its reply.
void TUDPClient::readForReply(Waiter& waiter, std::chrono::steady_clock::time_point deadline,
                              const std::atomic<bool>* cancel) {
    std::shared_lock sockets(socketsLock_);
    if (!Active() || sockets_.size() != 1) return;
    constexpr size_t slot = 0;
    int expected = kArmed;
    if (!tokens_[slot].compare_exchange_strong(expected, kHeld, std::memory_order_acq_rel)) return;
    disarm(slot);
    TUDP& socket = *sockets_[slot];
    pollfd fds[2] = {{socket.Handle(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
    auto ended = [&] {
        return waiter.done.load(std::memory_order_acquire) || !Active() || (StopFlag && StopFlag->load()) ||
               (cancel && cancel->load());
    };
    while (!ended()) {
        // Sleep in the read until the socket has something, in slices that notice the stop flag, a
        // cancel and closing; the last bit before the deadline is waited for with poll.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const bool slice = deadline - now >= std::chrono::milliseconds(TUDP::kWaitSliceMs);
        if (!slice && !socket.Buffered()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            const int n = ::poll(fds, 2, static_cast<int>(left));
            if (n > 0 && (fds[1].revents & POLLIN)) break;
            if (n <= 0) continue;
        }
        void* block = nullptr;
        const TRead read = receive(socket, slot, block, slice);
        if (read == TRead::Raw || read == TRead::Framed) {
            handOn(slot, block);
            return;
        }
    }
    if (socket.Buffered()) {
        // Datagrams read ahead for others: a transport thread takes the socket on with them.
        handOn(slot, nullptr);
        return;
    }
    release(slot);
}

void TUDPClient::handOn(size_t slot, void* block) {
    handed_[slot] = block;
    tokens_[slot].store(kHanded, std::memory_order_release);
    const uint64_t one = 1;
    if (::write(workEvent_.Get(), &one, sizeof one) < 0) {
        // Cannot fill up: the threads read it at every wake.
    }
}

void TUDPClient::processDatagram(TUDPWorkThread& worker, uint8_t* block) {
    BlockHead head;
    std::memcpy(&head, block, sizeof head);
    uint8_t* datagram = block + kBlockHeadSize;
    const int32_t length = head.length;
    if (!Active() || datagram[0] != 1 || length < kHeadSize) return;
    if (!head.checked && !DecryptPacket(readLE32(datagram + 2), datagram + 6, length - 6)) return;

    TUDP* socket = sockets_[head.slot].get();
    // Only a datagram that passed its checksum teaches the socket a peer.
    if (MultiAddressBound()) socket->AddPeer(head.ip);

    TRecvData data;
    data.UserID = readLE32(datagram + 6);
    data.Sequence = readLE32(datagram + 10);
    data.PeerIP = head.ip;
    data.PeerPort = head.port;
    data.OnLoopback = head.onLoopback != 0;
    data.Socket = socket;
    data.Transport = this;
    data.DataType = datagram[0];
    data.Flag = datagram[1];
    data.ReplyBuffer = worker.reply_;
    const uint8_t count = datagram[14];
    if (count == 1) {
        data.Body = datagram + kHeadSize;
        data.BodyLength = length - kHeadSize;
        handleMessage(worker, data);
        return;
    }
    std::unique_ptr<TUDPReassembly::TMessage> complete;
    if (!reassembly_.Add(datagram, length, head.ip, head.port, GetTickCount(), ReassemblyTimeoutMs, complete))
        return;
    data.Body = complete->data;
    data.BodyLength = complete->total;
    handleMessage(worker, data);
}

void TUDPClient::handleMessage(TUDPWorkThread& worker, TRecvData& data) {
    if ((data.Flag & 1) && data.UserID == UserID.load() && data.Sequence != 0) {
        if (!deliverReply(data) && OnLateReply) OnLateReply(data);
        return;
    }
    if (OnUDPClientRead) {
        try {
            OnUDPClientRead(worker, data);
        } catch (const std::exception& e) {
            reportException(this, "DoUDPClientRead", e);
        } catch (...) {
            report(this, "\"DoUDPClientRead\" raised " + CurrentExceptionText());
        }
    }
    if (data.ReplyLength > 0 && data.ReplyLength <= kReplyCapacity)
        SendMessage(data.PeerIP, data.PeerPort, data.ReplyBuffer, data.ReplyLength, data.Flag, data.Sequence,
                    data.UserID, data.Socket);
}

// A reply fills the request waiting for its sequence, only when it comes from where the request went
// and fits the request's buffer; anything else is dropped as no reply.
bool TUDPClient::deliverReply(const TRecvData& data) {
    std::lock_guard lock(waitLock_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](Waiter* w) { return w->sequence == data.Sequence && w->length == 0; });
    if (it == waiting_.end()) return false;
    Waiter* waiter = *it;
    if (waiter->ip != data.PeerIP || waiter->port != data.PeerPort || data.BodyLength < 1 ||
        data.BodyLength > waiter->capacity)
        return false;
    std::memcpy(waiter->buffer, data.Body, data.BodyLength);
    waiter->length = data.BodyLength;
    waiter->done.store(true, std::memory_order_release);
    waiting_.erase(it);
    waiter->arrived.notify_one();
    return true;
}

}  // namespace sorrel
