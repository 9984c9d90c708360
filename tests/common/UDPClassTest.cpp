/*
 * Exercises TUDP, a UDP socket wrapper, against plain loopback sockets from RawUdp. It covers
 * binding and its failures, single and batched sends, single and batched reads, the listener
 * callback and its error event, close and reopen under concurrent senders, the per-address peer
 * filter and a SOCKS5 UDP relay. Inbox installs OnUDPRead and queues each read for the test thread
 * to wait on, while ScriptedSocks plays a SOCKS5 server over TCP from a fixed script. Tests set
 * DefaultIP and DefaultPort, usually through OpenOn, before SetActive(true), and switch the proxy
 * on only once the socket is open.
 */
#include "common/UDPClass.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/DanteServer.h"
#include "common/RawUdp.h"
#include "support/ScopedThreads.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Datagram;
// The result is stored straight into sin_addr.s_addr by ScriptedSocks, so it is already in network
// byte order; Loopback(n) gives another address in the same loopback range.
uint32_t Loopback(int last = 1) {
    return test::LoopbackIP(last);
}
using test::RawUdp;

// Collects what a socket's listener reads, for the test thread to wait on.
class Inbox {
public:
    // Replaces the socket's OnUDPRead with a handler that captures this. Every read gets a fresh
    // buffer of capacity bytes; the default of 8192 is the largest datagram the tests send to a
    // listener.
    explicit Inbox(TUDP& socket, int32_t capacity = 8192) {
        socket.OnUDPRead = [this, capacity](TUDP& s) {
            Datagram d;
            d.data.resize(capacity);
            int32_t length = 0;
            s.RecvFrom(d.data.data(), capacity, length, d.ip, d.port);
            // RecvFrom signals failure with a negative length. Such reads are dropped unless
            // keepOversized is set and errno is EMSGSIZE, in which case they are queued with empty
            // data and length -1.
            if (length < 0 && !(keepOversized && errno == EMSGSIZE)) return;
            d.data.resize(length < 0 ? 0 : length);
            std::lock_guard lock(lock_);
            // lengths_ is never popped, so Lengths() returns every recorded length, -1 included,
            // in arrival order.
            lengths_.push_back(length);
            items_.push_back(std::move(d));
            changed_.notify_all();
        };
    }
    // Waits up to limit for a queued datagram and hands back the oldest one; on timeout it returns
    // nullopt, which the tests turn into a failed assertion.
    std::optional<Datagram> Next(std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
        Datagram d = std::move(items_.front());
        items_.pop_front();
        return d;
    }
    std::vector<int32_t> Lengths() {
        std::lock_guard lock(lock_);
        return lengths_;
    }
    // Read by the listener thread without the lock. The tests set it before OpenOn, so no read can
    // happen before it is set.
    bool keepOversized = false;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Datagram> items_;
    std::vector<int32_t> lengths_;
};

// Binds to ip (the default loopback address, or 0 for any address) on a port FreeUdpPort reports
// free. SetActive throws EUDPError if the bind fails, which fails the calling test.
void OpenOn(TUDP& socket, uint32_t ip = Loopback()) {
    socket.DefaultIP = ip;
    socket.DefaultPort = test::FreeUdpPort();
    socket.SetActive(true);
}

TEST(UDP, OpeningFailuresRaiseAndLeaveTheSocketClosed) {
    TUDP socket;
    try {
        // DefaultPort was never set, so it is 0, and the test expects that exact message.
        socket.SetActive(true);
        FAIL() << "port 0 must be refused";
    } catch (const EUDPError& e) {
        EXPECT_STREQ(e.what(), "监听的端口号为0!");
    }
    EXPECT_FALSE(socket.Active());

    // RawUdp holds the port, so binding the same address and port collides. Without AutoIncPort,
    // the error text is the one SocketErrorText builds for EADDRINUSE from bind.
    RawUdp busy;
    socket.DefaultIP = Loopback();
    socket.DefaultPort = busy.Port();
    try {
        socket.SetActive(true);
        FAIL() << "a busy port without AutoIncPort must fail";
    } catch (const EUDPError& e) {
        EXPECT_EQ(std::string(e.what()), SocketErrorText(EADDRINUSE, "bind"));
        EXPECT_NE(std::string(e.what()).find("Windows socket error: "), std::string::npos);
    }
    EXPECT_FALSE(socket.Active());
    // A socket that failed to open refuses sends rather than throwing.
    EXPECT_FALSE(socket.SendTo(Loopback(), busy.Port(), "x", 1));
}

TEST(UDP, AutoIncPortMovesPastBusyPorts) {
    // Two busy ports in a row, then the socket must settle on a later one.
    std::unique_ptr<RawUdp> first, second;
    // Looks for two adjacent ports to hold. The first RawUdp takes any free port; the second tries
    // the next number and throws if someone else has it. In that case the pair is retried, up to
    // 50 times.
    for (int attempt = 0; attempt < 50 && !second; ++attempt) {
        first = std::make_unique<RawUdp>(Loopback(), 0);
        try {
            second = std::make_unique<RawUdp>(Loopback(), first->Port() + 1);
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_TRUE(second);
    TUDP socket;
    socket.DefaultIP = Loopback();
    socket.DefaultPort = first->Port();
    socket.AutoIncPort = true;
    socket.SetActive(true);
    // With ports p and p+1 busy, the socket must settle on p+2 or later and below p +
    // kBindAttempts; AutoIncPort writes the chosen port back into DefaultPort. For example, p =
    // 40000 means 40002 up to 40000 + kBindAttempts - 1.
    EXPECT_GE(socket.DefaultPort, first->Port() + 2);
    EXPECT_LT(socket.DefaultPort, first->Port() + TUDP::kBindAttempts);
    EXPECT_EQ(socket.LocalPort(), socket.DefaultPort);
}

TEST(UDP, SendToRefusesImpossibleDestinations) {
    TUDP socket;
    OpenOn(socket);
    RawUdp peer;
    struct Case {
        uint32_t ip;
        uint16_t port;
        int32_t length;
    } cases[] = {
        {0, peer.Port(), 1}, {0xFFFFFFFFu, peer.Port(), 1}, {peer.IP(), 0, 1}, {peer.IP(), peer.Port(), -1}};
    for (const Case& c : cases)
        EXPECT_FALSE(socket.SendTo(c.ip, c.port, "x", c.length));
    // 50 ms of silence at the peer shows that none of the refused sends went out.
    EXPECT_FALSE(peer.Receive(50));
    EXPECT_TRUE(socket.SendTo(peer.IP(), peer.Port(), "x", 1));
    auto got = peer.Receive();
    ASSERT_TRUE(got);
    // The peer sees DefaultPort as the sender, so sends leave through the bound socket.
    EXPECT_EQ(got->port, socket.DefaultPort);
}

TEST(UDP, ABatchArrivesWholeAndInOrderAndStopsAtTheFirstItCannotSend) {
    TUDP socket;
    OpenOn(socket);
    RawUdp peer;
    // More than one system call takes, of mixed lengths (an empty datagram included).
    std::vector<Bytes> sent;
    std::vector<TDatagramRef> batch;
    for (int i = 0; i < 70; ++i)
        sent.push_back(test::Pattern(size_t(i % 7 == 3 ? 0 : 1000 + i)));
    for (const Bytes& b : sent)
        batch.push_back({b.data(), int32_t(b.size())});
    // SendBatch returns how many datagrams went out, and all 70 must.
    ASSERT_EQ(socket.SendBatch(peer.IP(), peer.Port(), batch.data(), int32_t(batch.size())), 70);
    for (const Bytes& b : sent) {
        auto got = peer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, b);
        EXPECT_EQ(got->port, socket.DefaultPort);
    }
    // Impossible destinations send nothing; a bad entry ends the batch before it.
    EXPECT_EQ(socket.SendBatch(0, peer.Port(), batch.data(), 2), 0);
    EXPECT_EQ(socket.SendBatch(peer.IP(), 0, batch.data(), 2), 0);
    // Entry 1 now has length -1, so the batch stops there. Entry 0 is sent and counted, giving a
    // result of 1, and the peer sees exactly one datagram.
    batch[1].Length = -1;
    EXPECT_EQ(socket.SendBatch(peer.IP(), peer.Port(), batch.data(), 2), 1);
    ASSERT_TRUE(peer.Receive());
    EXPECT_FALSE(peer.Receive(50));
}

TEST(UDP, BatchedReadsHandOutEveryWaitingDatagramInOrderWithItsSender) {
    TUDP socket;
    // With batched reads, RecvFrom hands out datagrams fetched several at a time. Since
    // OwnListener is false, the test thread calls RecvFrom itself.
    socket.BatchReads = true;
    socket.OwnListener = false;
    OpenOn(socket);
    RawUdp peer(Loopback(9));
    // More than one read takes, an oversized one among them.
    for (int i = 0; i < 40; ++i)
        peer.SendTo(Loopback(), socket.DefaultPort,
                    i == 5 ? test::Pattern(3000) : Bytes(size_t(10 + i), uint8_t(i)));
    // Loopback delivers within the send: all 40 wait before the first read.
    std::vector<int32_t> lengths;
    // 2048 bytes hold every 10 + i byte datagram, but not the 3000-byte one at i = 5.
    Bytes buffer(2048);
    for (int tries = 0; lengths.size() < 40 && tries < 1000; ++tries) {
        int32_t length = 0;
        uint32_t ip = 0;
        uint16_t port = 0;
        // errno is cleared so that a stale EMSGSIZE cannot be taken as this read's result.
        errno = 0;
        socket.RecvFrom(buffer.data(), int32_t(buffer.size()), length, ip, port);
        // A negative length without EMSGSIZE means nothing was waiting yet, so the loop sleeps and
        // retries, up to 1000 tries.
        if (length < 0 && errno != EMSGSIZE) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (length >= 0) {
            EXPECT_EQ(ip, Loopback(9));
            EXPECT_EQ(port, peer.Port());
            // Datagram i is 10 + i bytes of the value i, so its bytes equal length - 10; for
            // example, 25 bytes of the value 15.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length),
                      Bytes(size_t(length), uint8_t(length - 10)));
        }
        lengths.push_back(length);
        // After the first read, the rest of the batch is held inside the socket, which Buffered
        // reports.
        if (lengths.size() == 1) {
            EXPECT_TRUE(socket.Buffered());
        }
    }
    ASSERT_EQ(lengths.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(lengths[size_t(i)], i == 5 ? -1 : 10 + i) << i;
    EXPECT_FALSE(socket.Buffered());
}

TEST(UDP, ListenerDeliversDatagramsWithTheirSender) {
    TUDP socket;
    Inbox inbox(socket);
    OpenOn(socket);
    RawUdp peer(Loopback(9));
    // 8192 bytes fill Inbox's default capacity exactly.
    const Bytes big = test::Pattern(8192);
    peer.SendTo(Loopback(), socket.DefaultPort, {1, 2, 3});
    peer.SendTo(Loopback(), socket.DefaultPort, big);
    auto a = inbox.Next();
    auto b = inbox.Next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(a->ip, Loopback(9));
    EXPECT_EQ(a->port, peer.Port());
    EXPECT_EQ(b->data, big);
}

TEST(UDP, OversizedDatagramIsConsumedNotDelivered) {
    TUDP socket;
    socket.BufferSize = 100;  // caps every read, whatever the caller's capacity
    // Inbox offers 1000 bytes, but BufferSize 100 still makes the 101-byte datagram oversized,
    // while the 100-byte one fits exactly.
    Inbox inbox(socket, 1000);
    inbox.keepOversized = true;
    OpenOn(socket);
    RawUdp peer;
    peer.SendTo(Loopback(), socket.DefaultPort, test::Pattern(101));
    peer.SendTo(Loopback(), socket.DefaultPort, test::Pattern(100));
    auto a = inbox.Next();
    auto b = inbox.Next();
    ASSERT_TRUE(a && b);
    // The consumed oversized datagram shows as -1; the 100-byte one after it is still delivered
    // whole.
    EXPECT_EQ(inbox.Lengths(), (std::vector<int32_t>{-1, 100}));
    EXPECT_EQ(b->data, test::Pattern(100));
}

TEST(UDP, HandlerExceptionIsReportedAndListeningGoesOn) {
    TUDP socket;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> errors;
    int reads = 0;
    socket.OnUDPRead = [&](TUDP& s) {
        uint8_t buffer[16];
        int32_t length;
        uint32_t ip;
        uint16_t port;
        s.RecvFrom(buffer, sizeof buffer, length, ip, port);
        if (length < 0) return;
        std::lock_guard l(lock);
        ++reads;
        changed.notify_all();
        // Only the first read throws. A second read must still happen, which shows the listener
        // kept going.
        if (reads == 1) throw std::runtime_error("boom");
    };
    socket.OnUDPError = [&](TUDP&, const std::string& message) {
        std::lock_guard l(lock);
        errors.push_back(message);
    };
    OpenOn(socket);
    RawUdp peer;
    peer.SendTo(Loopback(), socket.DefaultPort, {1});
    peer.SendTo(Loopback(), socket.DefaultPort, {2});
    std::unique_lock l(lock);
    ASSERT_TRUE(changed.wait_for(l, 3s, [&] { return reads == 2; }));
    ASSERT_EQ(errors.size(), 1u);
    // The error text names the handler, the exception's type and its what() message.
    EXPECT_EQ(errors[0], "OnUDPRead \"std::runtime_error\" Excpetion: boom");
}

TEST(UDP, ReopenBindsAgainFromDefaultPort) {
    TUDP socket;
    Inbox inbox(socket);
    OpenOn(socket);
    const uint16_t port = socket.DefaultPort;
    // Closing resets LocalPort to 0. Reopening binds DefaultPort again, and the Inbox handler
    // installed before the first open still receives.
    socket.SetActive(false);
    EXPECT_EQ(socket.LocalPort(), 0);
    socket.SetActive(true);
    EXPECT_EQ(socket.LocalPort(), port);
    RawUdp peer;
    peer.SendTo(Loopback(), port, {7});
    ASSERT_TRUE(inbox.Next());
}

// Senders on other threads while the socket closes and reopens: a send must never go out through a
// descriptor number that the system has meanwhile given to another socket.
TEST(UDP, SendRacingCloseNeverUsesAReusedDescriptor) {
    RawUdp receiver;
    TUDP socket;
    // A port given up is anyone's until it is bound again (another test's socket may take it): the
    // socket then moves on to the next instead of failing the reopen.
    socket.AutoIncPort = true;
    OpenOn(socket);
    // Every port the socket is bound to is recorded, because a reopen may move it.
    std::set<uint16_t> ports{socket.LocalPort()};
    std::atomic<bool> stop{false};
    // The callback handed to ScopedThreads sets stop, which ends each sender's loop.
    test::ScopedThreads senders([&] { stop = true; });
    for (int t = 0; t < 3; ++t)
        senders.Start([&] {
            // Sends made while the socket is closed may fail; their results are ignored.
            while (!stop)
                socket.SendTo(receiver.IP(), receiver.Port(), "s", 1);
        });
    for (int cycle = 0; cycle < 200; ++cycle) {
        socket.SetActive(false);
        // Likely to get the number the socket just gave back. Bound to another loopback address, it
        // can never take the socket's own address, and what leaves through it shows that address.
        RawUdp intruder(Loopback(2));
        ASSERT_NO_THROW(socket.SetActive(true)) << "cycle " << cycle;
        ports.insert(socket.LocalPort());
    }
    senders.Join();
    int seen = 0;
    // A zero wait drains only what has already arrived.
    while (auto d = receiver.Receive(0)) {
        // A datagram from any other source address would have left through the intruder's socket.
        ASSERT_EQ(d->ip, Loopback()) << "a datagram left through a reused descriptor";
        ASSERT_TRUE(ports.contains(d->port)) << d->port;
        ++seen;
    }
    // At least one send must have arrived, or the checks above proved nothing.
    EXPECT_GT(seen, 0);
}

TEST(UDP, PeerFilterOnlyWhenBoundToOneAddress) {
    TUDP any;
    // Bound to address 0, the socket has no filter, and AddPeer records nothing.
    OpenOn(any, 0);
    EXPECT_TRUE(any.KnowsPeer(Loopback(5)));  // no filter: every peer counts as known
    any.AddPeer(Loopback(5));
    EXPECT_EQ(any.PeerCount(), 0);

    TUDP one;
    OpenOn(one);
    EXPECT_FALSE(one.KnowsPeer(Loopback(5)));
    one.AddPeer(Loopback(5));
    // Adding the same address twice counts once.
    one.AddPeer(Loopback(5));
    EXPECT_TRUE(one.KnowsPeer(Loopback(5)));
    EXPECT_EQ(one.PeerCount(), 1);
    one.SetActive(false);
    EXPECT_TRUE(one.KnowsPeer(Loopback(5)));  // closed: the filter is gone
}

TEST(UDP, PeerFilterRenewsAboveNinetyPercentAndSurvivesBeingFull) {
    TUDP socket;
    OpenOn(socket);
    // 90000 distinct addresses are added, each converted with htonl because the socket takes
    // addresses in network byte order.
    for (uint32_t i = 1; i <= 90000; ++i)
        socket.AddPeer(htonl(0x0A000000u + i));
    // Together with the full-filter check below, these expectations put the capacity at 100000.
    // 90000 entries (90%) survive renewal, while 90001 clear it.
    socket.RenewPeerFilter();
    EXPECT_EQ(socket.PeerCount(), 90000);
    socket.AddPeer(htonl(0x0B000000u));
    socket.RenewPeerFilter();
    EXPECT_EQ(socket.PeerCount(), 0);

    for (uint32_t i = 1; i <= 100000; ++i)
        socket.AddPeer(htonl(0x0A000000u + i));
    EXPECT_EQ(socket.PeerCount(), 100000);
    socket.AddPeer(htonl(0x0C000001u));  // full: the address is dropped, nothing else happens
    EXPECT_FALSE(socket.KnowsPeer(htonl(0x0C000001u)));
    EXPECT_TRUE(socket.KnowsPeer(htonl(0x0A000001u)));
}

// ---------------------------------------------------------------------------------------------------
// SOCKS5 relay

// A scripted SOCKS5 server: answers each step with the given bytes and keeps what the client sent.
class ScriptedSocks {
public:
    struct Script {
        Bytes method;     // answer to the greeting
        Bytes auth;       // answer to the user/password step (when asked)
        Bytes associate;  // answer to UDP ASSOCIATE
    };
    // Binds a TCP listener to the loopback address on a port the system picks, reads the chosen
    // port back with getsockname, and starts serve for a single client.
    explicit ScriptedSocks(Script script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Loopback();
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes a pending accept return, so serve can end and join
    // can return.
    ~ScriptedSocks() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        if (client_ >= 0) ::close(client_);
    }
    uint16_t Port() const { return port_; }
    Bytes Received() {
        std::lock_guard l(lock_);
        return received_;
    }

private:
    // The last byte read (0 before any).
    uint8_t lastReceived() {
        std::lock_guard l(lock_);
        return received_.empty() ? 0 : received_.back();
    }
    // Reads exactly n bytes, in pieces of at most 600, and appends each piece to received_ under
    // the lock. Returns false if the peer closes or recv fails first; n = 0 returns true at once.
    bool readSome(size_t n) {
        uint8_t buffer[600];
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(client_, buffer, std::min(n - got, sizeof buffer), 0);
            if (r <= 0) return false;
            std::lock_guard l(lock_);
            received_.insert(received_.end(), buffer, buffer + r);
            got += r;
        }
        return true;
    }
    void answer(const Bytes& b) {
        if (!b.empty()) ::send(client_, b.data(), b.size(), MSG_NOSIGNAL);
    }
    // Walks one client through the SOCKS5 exchange: the greeting, an optional user/password
    // sub-negotiation, then the UDP ASSOCIATE request. Each step is answered from the script.
    void serve() {
        client_ = ::accept(listen_, nullptr, nullptr);
        if (client_ < 0) return;
        uint8_t head[2];
        // MSG_WAITALL waits for both header bytes; head[1] is the number of methods that follow.
        if (::recv(client_, head, 2, MSG_WAITALL) != 2) return;
        received_ = {head[0], head[1]};
        if (!readSome(head[1])) return;
        answer(script_.method);
        // The sub-negotiation is read only when the scripted answer picks method 2
        // (user/password). {5, 2} enters it; {5, 0} goes straight to the associate request.
        if (script_.method.size() == 2 && script_.method[1] == 2) {
            // 01, user length, user, password length, password
            if (!readSome(2)) return;
            const size_t userLength = lastReceived();
            // The user and the password-length byte are read together as userLength + 1, so the
            // last byte read is then the password length. For bob and pa55: 01 03, then bob and
            // 04, then pa55.
            if (!readSome(userLength + 1)) return;
            if (!readSome(lastReceived())) return;
            answer(script_.auth);
        }
        // An IPv4 UDP ASSOCIATE request is 10 bytes: version, command, reserved, address type,
        // four address bytes and two port bytes.
        if (!readSome(10)) return;
        answer(script_.associate);
        // A scripted reply shorter than 10 bytes is followed by closing the connection, so the
        // client gets a truncated reply instead of waiting.
        if (script_.associate.size() < 10) ::shutdown(client_, SHUT_RDWR);
        uint8_t rest[16];
        // Keeps the TCP connection open, discarding anything further, until the client closes it
        // or the connection is shut down.
        while (::recv(client_, rest, sizeof rest, 0) > 0) {
        }
    }

    Script script_;
    int listen_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    Bytes received_;
};

// Builds version 5, status, a reserved 0 and the address type, then the four bytes of ip as stored
// in memory, then the port high byte first.
Bytes AssociateReply(uint8_t status, uint8_t addressType, uint32_t ip, uint16_t port) {
    Bytes b = {5, status, 0, addressType};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&ip);
    b.insert(b.end(), p, p + 4);
    b.push_back(static_cast<uint8_t>(port >> 8));
    b.push_back(static_cast<uint8_t>(port));
    return b;
}

// Points the socket's proxy at the loopback address. The association runs inside SetProxyEnabled:
// the silent-server test times this call at about 5 s, so Association() can be read right after
// it.
void UseProxy(TUDP& socket, uint16_t proxyPort, std::string user = {}, std::string password = {}) {
    socket.ProxyInfo.ProxyServer = "127.0.0.1";
    socket.ProxyInfo.ProxyPort = proxyPort;
    socket.ProxyInfo.UserName = std::move(user);
    socket.ProxyInfo.Password = std::move(password);
    socket.SetProxyEnabled(true);
}

TEST(UDPSocks, AssociationChecksEveryReply) {
    RawUdp relay;
    const Bytes good = AssociateReply(0, 1, relay.IP(), relay.Port());
    struct Case {
        const char* name;
        ScriptedSocks::Script script;
        std::string user;
        TProxyAssociation expected;
    } cases[] = {
        {"no authentication", {{5, 0}, {}, good}, "", paEstablished},
        {"user and password", {{5, 2}, {1, 0}, good}, "bob", paEstablished},
        {"server needs no authentication though we offer it", {{5, 0}, {}, good}, "bob", paEstablished},
        {"wrong version", {{4, 0}, {}, good}, "", paFailed},
        {"no acceptable method", {{5, 0xFF}, {}, good}, "", paFailed},
        {"password method offered unasked", {{5, 2}, {1, 0}, good}, "", paFailed},
        {"authentication refused", {{5, 2}, {1, 1}, good}, "bob", paFailed},
        {"associate refused", {{5, 0}, {}, AssociateReply(1, 1, relay.IP(), relay.Port())}, "", paFailed},
        {"associate reply of version 4",
         {{5, 0},
          {},
          [&] {
              Bytes b = good;
              b[0] = 4;
              return b;
          }()},
         "",
         paFailed},
        {"domain-name relay address",
         {{5, 0}, {}, AssociateReply(0, 3, relay.IP(), relay.Port())},
         "",
         paFailed},
        {"zero relay address", {{5, 0}, {}, AssociateReply(0, 1, 0, relay.Port())}, "", paFailed},
        {"zero relay port", {{5, 0}, {}, AssociateReply(0, 1, relay.IP(), 0)}, "", paFailed},
        {"short reply, then close", {{5, 0}, {}, Bytes{5, 0, 0, 1, 127}}, "", paFailed},
    };
    // Each case gets a fresh server and socket, so no case sees another case's connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocks server(c.script);
        TUDP socket;
        OpenOn(socket);
        UseProxy(socket, server.Port(), c.user, "pw");
        EXPECT_EQ(socket.Association(), c.expected);
        EXPECT_EQ(socket.RelayKnown(), c.expected == paEstablished);
        EXPECT_TRUE(socket.Active());  // the association's outcome never closes the socket
        if (c.expected == paEstablished) {
            const Bytes sent = server.Received();
            // The UDP ASSOCIATE request names the socket's own address and port.
            const Bytes tail(sent.end() - 10, sent.end());
            // Status 3 sits where a request carries its command, UDP ASSOCIATE, followed by the
            // socket's own address and port.
            EXPECT_EQ(tail, AssociateReply(3, 1, Loopback(), socket.DefaultPort));
        }
    }
}

TEST(UDPSocks, CredentialsTravelAsSubNegotiationAndLongOnesAreRefused) {
    RawUdp relay;
    ScriptedSocks server({{5, 2}, {1, 0}, AssociateReply(0, 1, relay.IP(), relay.Port())});
    TUDP socket;
    OpenOn(socket);
    UseProxy(socket, server.Port(), "bob", "pa55");
    ASSERT_EQ(socket.Association(), paEstablished);
    // Greeting 05 02 00 02 offers no authentication and user/password; then comes 01, length 3,
    // bob, length 4, pa55.
    const Bytes expected = {5, 2, 0, 2, 1, 3, 'b', 'o', 'b', 4, 'p', 'a', '5', '5'};
    const Bytes sent = server.Received();
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + expected.size()), expected);

    TUDP other;
    std::string error;
    other.OnUDPError = [&](TUDP&, const std::string& m) { error = m; };
    OpenOn(other);
    // A 256-byte user name cannot fit the one-byte length field. The association fails, and the
    // error text mentions 255.
    UseProxy(other, server.Port(), std::string(256, 'u'), "pw");
    EXPECT_EQ(other.Association(), paFailed);
    EXPECT_NE(error.find("255"), std::string::npos);
}

TEST(UDPSocks, SilentServerTimesOutAndSwitchingOffForgetsTheRelay) {
    // A listening socket that never answers: the association gives up after its 5 s.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    socklen_t len = sizeof a;
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(silent, 1);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    TUDP socket;
    OpenOn(socket);
    const auto start = std::chrono::steady_clock::now();
    UseProxy(socket, ntohs(a.sin_port));
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(silent);
    EXPECT_EQ(socket.Association(), paFailed);
    // The association gives up after about 5 s; 4900 ms allows for timing slack and 8 s for a slow
    // machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(socket.ProxyEnabled());
    // With the proxy on but no relay known, sends fail instead of going out directly.
    EXPECT_FALSE(socket.SendTo(Loopback(), 9, "x", 1));  // no relay: relayed sends fail
    socket.SetProxyEnabled(false);
    EXPECT_FALSE(socket.RelayKnown());
}

TEST(UDPSocks, RelayedDatagramsAreAcceptedOnlyFromTheRelayWithItsHeader) {
    RawUdp relay;
    ScriptedSocks server({{5, 0}, {}, AssociateReply(0, 1, relay.IP(), relay.Port())});
    TUDP socket;
    Inbox inbox(socket, 1300);
    inbox.keepOversized = true;
    OpenOn(socket);
    UseProxy(socket, server.Port());
    ASSERT_EQ(socket.Association(), paEstablished);

    // Outgoing: header 00 00 00 01, destination, then the data, to the relay.
    ASSERT_TRUE(socket.SendTo(Loopback(7), 0x1234, "hi", 2));
    auto out = relay.Receive();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, (Bytes{0, 0, 0, 1, 127, 0, 0, 7, 0x12, 0x34, 'h', 'i'}));
    EXPECT_FALSE(socket.SendTo(Loopback(7), 0x1234, test::Pattern(8193).data(), 8193));

    Bytes full = {0, 0, 0, 1, 127, 0, 0, 7, 0x12, 0x34};
    const Bytes body = test::Pattern(1300);
    full.insert(full.end(), body.begin(), body.end());
    RawUdp stranger;
    // Only the last of these five is valid. The others come from a stranger, are shorter than a
    // header, carry a fragment byte or carry another address type. Each of those four is read with
    // length 0, and the last gives its 1300-byte body without the header.
    stranger.SendTo(Loopback(), socket.DefaultPort, full);                                // not the relay
    relay.SendTo(Loopback(), socket.DefaultPort, {0, 0, 0, 1, 127, 0, 0, 7, 0});          // 9 bytes
    relay.SendTo(Loopback(), socket.DefaultPort, {0, 0, 1, 1, 127, 0, 0, 7, 0, 1, 'x'});  // fragmented
    relay.SendTo(Loopback(), socket.DefaultPort, {0, 0, 0, 3, 127, 0, 0, 7, 0, 1, 'x'});  // not IPv4
    relay.SendTo(Loopback(), socket.DefaultPort, full);  // a full-size fragment, relayed: 1310 bytes
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(inbox.Next());
    EXPECT_EQ(inbox.Lengths(), (std::vector<int32_t>{0, 0, 0, 0, 1300}));
}

TEST(UDPSocks, ABatchThroughTheRelayCarriesTheHeaderOnEachDatagram) {
    RawUdp relay;
    ScriptedSocks server({{5, 0}, {}, AssociateReply(0, 1, relay.IP(), relay.Port())});
    TUDP socket;
    OpenOn(socket);
    UseProxy(socket, server.Port());
    ASSERT_EQ(socket.Association(), paEstablished);
    const TDatagramRef batch[] = {{"ab", 2}, {"c", 1}};
    // Both datagrams must go out, each with its own header in front of its data.
    ASSERT_EQ(socket.SendBatch(Loopback(7), 0x1234, batch, 2), 2);
    for (const Bytes& expected : {Bytes{0, 0, 0, 1, 127, 0, 0, 7, 0x12, 0x34, 'a', 'b'},
                                  Bytes{0, 0, 0, 1, 127, 0, 0, 7, 0x12, 0x34, 'c'}}) {
        auto out = relay.Receive();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data, expected);
    }
}

TEST(UDPSocks, DanteRelaysBothWays) {
    test::DanteServer dante;
    TUDP socket;
    Inbox inbox(socket, 1300);
    // Bound to any address (0) rather than one loopback address.
    OpenOn(socket, 0);
    UseProxy(socket, dante.Port());
    ASSERT_EQ(socket.Association(), paEstablished);

    RawUdp peer(Loopback(3));
    const Bytes body = test::Pattern(1300);
    ASSERT_TRUE(socket.SendTo(peer.IP(), peer.Port(), body.data(), 1300));
    auto there = peer.Receive();
    ASSERT_TRUE(there);
    EXPECT_EQ(there->data, body);
    // The peer answers the address the datagram came from, which is the relay's, not the socket's.
    peer.SendTo(there->ip, there->port, test::Pattern(1300, 9));  // answer the relay's address
    auto back = inbox.Next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, test::Pattern(1300, 9));
    EXPECT_EQ(back->ip, peer.IP());  // the real sender, from the relay header
    EXPECT_EQ(back->port, peer.Port());

    // Closing ends the association; reopening starts a new one.
    socket.SetActive(false);
    socket.SetActive(true);
    EXPECT_EQ(socket.Association(), paEstablished);
}

TEST(UDPSocks, DanteWithoutLoginTakesUsThoughWeOfferOne) {
    test::DanteServer dante;  // "socksmethod: none": it picks no authentication of the two we offer
    TUDP socket;
    OpenOn(socket, 0);
    UseProxy(socket, dante.Port(), "bob", "pw");
    EXPECT_EQ(socket.Association(), paEstablished);
}

TEST(UDPSocks, MicrosocksAcceptsCredentialsButHasNoUdpRelay) {
    test::SocksServer server("bob", "secret");
    TUDP socket;
    std::vector<std::string> errors;
    socket.OnUDPError = [&](TUDP&, const std::string& m) { errors.push_back(m); };
    OpenOn(socket);
    // The credentials are accepted, but the association still fails, and the last error names the
    // refused UDP ASSOCIATE.
    UseProxy(socket, server.port(), "bob", "secret");
    EXPECT_EQ(socket.Association(), paFailed);
    ASSERT_FALSE(errors.empty());
    // Past the authentication: the relay request itself was refused.
    EXPECT_NE(errors.back().find("UDP ASSOCIATE refused"), std::string::npos) << errors.back();
}

}  // namespace
}  // namespace sorrel
