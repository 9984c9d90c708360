#include "common/UDPClientClass.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/DanteServer.h"
#include "common/RawUdp.h"
#include "common/SocketClient.h"
#include "support/Deadline.h"
#include "support/ScopedThreads.h"

extern char** environ;

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Frame;
using test::FrameSpec;
uint32_t Loopback(int last = 1) {
    return test::LoopbackIP(last);
}
using test::Pattern;
using test::RawUdp;

struct Message {
    Bytes body;
    uint32_t userID, sequence, ip;
    uint16_t port;
    uint8_t flag;
    TUDP* socket;
};

// A transport on a free loopback port that records what its handlers see.
class Party {
public:
    explicit Party(int workThreads = 5, int buffers = 256) {
        transport.WorkThreadCount = workThreads;
        transport.MaxBufferCount = buffers;
        transport.SetDefaultPort(test::FreeUdpPort());
        transport.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) {
            if (onRead) onRead(d);
            push(messages_, Message{Bytes(d.Body, d.Body + d.BodyLength), d.UserID, d.Sequence, d.PeerIP,
                                    d.PeerPort, d.Flag, d.Socket});
        };
        transport.OnUDPClientFTPData = [this](TUDP& s, const uint8_t* b, int32_t n, uint32_t ip,
                                              uint16_t port) {
            if (onRaw) onRaw();
            push(raw_, Message{Bytes(b, b + n), 0, 0, ip, port, 0, &s});
        };
        transport.OnUDPClientError = [this](const void*, const std::string& m) {
            std::lock_guard l(lock_);
            errors_.push_back(m);
            changed_.notify_all();
        };
    }
    // The transport stops before the queues its handlers fill go away.
    ~Party() { transport.SetActive(false); }
    void Open() { transport.SetActive(true); }
    uint16_t Port() const { return static_cast<uint16_t>(transport.DefaultPort()); }

    std::optional<Message> NextMessage(std::chrono::milliseconds limit = 3s) { return pop(messages_, limit); }
    std::optional<Message> NextRaw(std::chrono::milliseconds limit = 3s) { return pop(raw_, limit); }
    bool WaitError(const std::string& text) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, 3s, [&] {
            for (auto& e : errors_)
                if (e == text) return true;
            return false;
        });
    }
    std::vector<std::string> Errors() {
        std::lock_guard l(lock_);
        return errors_;
    }

    std::function<void(TRecvData&)> onRead;
    std::function<void()> onRaw;
    TUDPClient transport;

private:
    void push(std::deque<Message>& q, Message m) {
        std::lock_guard l(lock_);
        q.push_back(std::move(m));
        changed_.notify_all();
    }
    std::optional<Message> pop(std::deque<Message>& q, std::chrono::milliseconds limit) {
        std::unique_lock l(lock_);
        if (!changed_.wait_for(l, limit, [&] { return !q.empty(); })) return std::nullopt;
        Message m = std::move(q.front());
        q.pop_front();
        return m;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Message> messages_, raw_;
    std::vector<std::string> errors_;
};

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// ---------------------------------------------------------------------------------------------------
// The framed datagram on the wire

TEST(UDPClient, MessagesAreCutIntoFragmentsOnTheWire) {
    Party a;
    a.Open();
    RawUdp capture;
    struct Case {
        int32_t length;
        std::vector<size_t> datagrams;
    } cases[] = {
        {1, {17}},
        {1284, {1300}},
        {1285, {1300, 17}},
        {10271, {1300, 1300, 1300, 1300, 1300, 1300, 1300, 1299}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes body = Pattern(c.length);
        ASSERT_TRUE(a.transport.SendData(capture.IP(), capture.Port(), body.data(), c.length));
        Bytes rebuilt;
        uint32_t sequence = 0;
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            auto d = capture.Receive();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->data.size(), c.datagrams[i]);
            auto f = test::Unframe(d->data);
            ASSERT_TRUE(f) << "checksum";
            EXPECT_EQ(f->flag, 0);
            EXPECT_EQ(f->userID, a.transport.UserID.load());
            EXPECT_EQ(f->count, c.datagrams.size());
            EXPECT_EQ(f->index, i);
            if (i == 0) sequence = f->sequence;
            EXPECT_EQ(f->sequence, sequence);
            rebuilt.insert(rebuilt.end(), f->payload.begin(), f->payload.end());
        }
        EXPECT_EQ(rebuilt, body);
        // One fragment keeps the caller's sequence (0); a fragmented message gets a fresh one.
        if (c.datagrams.size() == 1)
            EXPECT_EQ(sequence, 0u);
        else
            EXPECT_NE(sequence, 0u);
    }
    const Bytes tooBig = Pattern(10272);
    EXPECT_FALSE(a.transport.SendData(capture.IP(), capture.Port(), tooBig.data(), 10272));
    EXPECT_FALSE(a.transport.SendData(capture.IP(), capture.Port(), tooBig.data(), 0));
    EXPECT_FALSE(capture.Receive(50));
}

TEST(UDPClient, HandlerReplyCarriesTheRequestsIdSequenceAndFlag) {
    Party b;
    b.onRead = [](TRecvData& d) {
        std::memcpy(d.ReplyBuffer, "abc", 3);
        d.ReplyLength = 3;
    };
    b.Open();
    RawUdp requester;
    requester.SendTo(Loopback(), b.Port(),
                     Frame({.flag = 1, .userID = 77, .sequence = 500, .payload = Text("q")}));
    auto reply = requester.Receive();
    ASSERT_TRUE(reply);
    auto f = test::Unframe(reply->data);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, Text("abc"));
    EXPECT_EQ(f->flag, 1);
    EXPECT_EQ(f->userID, 77u);
    EXPECT_EQ(f->sequence, 500u);
    EXPECT_EQ(reply->port, b.Port());
}

// ---------------------------------------------------------------------------------------------------
// Two transports

TEST(UDPClient, TwoTransportsExchangeMessagesAndRequests) {
    Party a, b;
    b.onRead = [](TRecvData& d) {
        if (!(d.Flag & 1)) return;
        // The reply: the request's length as text, then as many bytes as the request asks for.
        const int32_t n = d.BodyLength == 200 ? 1024 : 8192;
        for (int32_t i = 0; i < n; ++i)
            d.ReplyBuffer[i] = static_cast<uint8_t>(i ^ d.BodyLength);
        d.ReplyLength = n;
    };
    a.Open();
    b.Open();

    const Bytes note = Pattern(3000, 4);
    ASSERT_TRUE(a.transport.SendData(Loopback(), b.Port(), note.data(), 3000));
    auto m = b.NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, note);
    EXPECT_EQ(m->userID, a.transport.UserID.load());
    EXPECT_EQ(m->port, a.Port());
    EXPECT_EQ(m->flag, 0);

    for (int32_t length : {200, 10271}) {
        SCOPED_TRACE(length);
        const Bytes request = Pattern(length, 2);
        Bytes reply(8192);
        int32_t replyLength = -1;
        ASSERT_TRUE(a.transport.SendAndWait(Loopback(), b.Port(), request.data(), length, reply.data(), 8192,
                                            replyLength, 0, 0, 2000));
        const int32_t expected = length == 200 ? 1024 : 8192;
        ASSERT_EQ(replyLength, expected);
        for (int32_t i = 0; i < expected; ++i)
            ASSERT_EQ(reply[i], static_cast<uint8_t>(i ^ length)) << i;
        EXPECT_EQ(b.NextMessage()->body, request);
    }
    // Replies never reach the requester's handler.
    EXPECT_FALSE(a.NextMessage(50ms));
}

TEST(UDPClient, ManyConcurrentRequestsEachGetTheirOwnReply) {
    Party a, b;
    b.onRead = [](TRecvData& d) {
        std::memcpy(d.ReplyBuffer, d.Body, d.BodyLength);
        d.ReplyLength = d.BodyLength;
    };
    a.Open();
    b.Open();
    std::atomic<int> good{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const Bytes request = Pattern(100 + t * 300 + i, static_cast<uint8_t>(t * 50 + i));
                Bytes reply(request.size());
                int32_t n = 0;
                if (a.transport.SendAndWait(Loopback(), b.Port(), request.data(), request.size(),
                                            reply.data(), reply.size(), n, 0, 0, 2000) &&
                    reply == request)
                    ++good;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 400);
}

// Bursts that end in silence: the threads race for the socket, then all fall asleep. Every datagram of
// every burst must still be handled; a wake-up lost between the reading threads leaves the tail of a
// burst unread or queued with every thread asleep.
// Each burst case runs with datagrams read one per system call and several at once (BatchReads).
class UDPClientBursts : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ReadOneOrSeveralAtATime, UDPClientBursts, ::testing::Bool());

TEST_P(UDPClientBursts, EveryDatagramOfABurstIsHandledAfterTheWorkersFallAsleep) {
    Party b;
    b.transport.BatchReads = GetParam();
    std::atomic<int> handled{0};
    b.onRead = [&](TRecvData&) { handled.fetch_add(1); };
    b.Open();
    Party a(1);
    a.Open();
    const Bytes body = Pattern(64, 7);
    int sent = 0;
    for (int round = 0; round < 300; ++round) {
        const int burst = 1 + round % 9;
        for (int i = 0; i < burst; ++i)
            ASSERT_TRUE(a.transport.SendData(Loopback(), b.Port(), body.data(), body.size()));
        sent += burst;
        ASSERT_TRUE(test::PollUntil([&] { return handled.load() == sent; }, 5s))
            << "round " << round << ": " << handled.load() << " of " << sent;
        // Silence long enough for every thread to go to sleep before the next burst.
        if (round % 3 == 0) std::this_thread::sleep_for(1ms);
    }
}

// A request reads its own reply from the socket while no transport thread does, and hands anything
// else it reads (raw blocks, messages, other requests' replies), with the socket, to a transport thread.
// Raw datagrams, messages and requests from several threads at once: none is lost, each sender's raw
// datagrams keep their order, and every request gets its own reply.
TEST_P(UDPClientBursts, TrafficArrivingWhileRequestsReadTheirRepliesIsAllHandledAndRawKeepsItsOrder) {
    constexpr int kSenders = 3, kRawEach = 400, kMessagesEach = 200, kRequesters = 4, kRequestsEach = 150;
    constexpr int kWindow = 4;  // datagrams a sender keeps in flight, well within the socket's buffer
    TUDPClient a, b;
    a.BatchReads = b.BatchReads = GetParam();
    a.WorkThreadCount = 3;
    a.SetDefaultPort(test::FreeUdpPort());
    b.SetDefaultPort(test::FreeUdpPort());
    std::mutex lock;
    std::map<uint16_t, std::vector<uint32_t>> raw;    // sender port -> numbers in arrival order
    std::map<uint16_t, std::set<uint32_t>> messages;  // sender port -> numbers seen
    std::atomic<int> rawCount{0}, messageCount{0};
    std::atomic<bool> rawConcurrent{false};
    std::atomic<int> inRaw{0};
    // The transports stop before what their handlers fill goes away, on every way out.
    struct StopFirst {
        TUDPClient& a;
        TUDPClient& b;
        ~StopFirst() {
            a.SetActive(false);
            b.SetActive(false);
        }
    } stopFirst{a, b};
    a.OnUDPClientFTPData = [&](TUDP&, const uint8_t* data, int32_t n, uint32_t, uint16_t port) {
        if (inRaw.fetch_add(1) != 0) rawConcurrent = true;
        uint32_t number = 0;
        if (n >= 4) std::memcpy(&number, data, 4);
        {
            std::lock_guard l(lock);
            raw[port].push_back(number);
        }
        ++rawCount;
        inRaw.fetch_sub(1);
    };
    a.OnUDPClientRead = [&](TUDPWorkThread&, TRecvData& d) {
        uint32_t number = 0;
        if (d.BodyLength >= 4) std::memcpy(&number, d.Body, 4);
        {
            std::lock_guard l(lock);
            messages[d.PeerPort].insert(number);
        }
        ++messageCount;
    };
    b.OnUDPClientRead = [](TUDPWorkThread&, TRecvData& d) {
        std::memcpy(d.ReplyBuffer, d.Body, d.BodyLength);
        d.ReplyLength = d.BodyLength;
    };
    a.SetActive(true);
    b.SetActive(true);
    a.PrimarySocket()->SetRecvBufSize(1 << 20);
    const uint16_t aPort = static_cast<uint16_t>(a.DefaultPort());

    auto countFrom = [&](auto& table, uint16_t port) {
        std::lock_guard l(lock);
        auto it = table.find(port);
        return it == table.end() ? 0 : static_cast<int>(it->second.size());
    };
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&] {
            RawUdp peer;
            for (uint32_t i = 0; i < kRawEach; ++i) {
                Bytes contents(64, static_cast<uint8_t>(i));
                std::memcpy(contents.data(), &i, 4);
                if (!test::PollUntil([&] { return countFrom(raw, peer.Port()) + kWindow > int(i); }, 5s)) {
                    ++failures;
                    return;
                }
                peer.SendTo(Loopback(), aPort, test::RawDatagram(contents));
            }
        });
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            RawUdp peer;
            for (uint32_t i = 0; i < kMessagesEach; ++i) {
                Bytes body(100 + s, 7);
                std::memcpy(body.data(), &i, 4);
                if (!test::PollUntil([&] { return countFrom(messages, peer.Port()) + kWindow > int(i); },
                                     5s)) {
                    ++failures;
                    return;
                }
                peer.SendTo(Loopback(), aPort, Frame({.userID = 77 + uint32_t(s), .payload = body}));
            }
        });
    std::atomic<int> goodReplies{0};
    for (int t = 0; t < kRequesters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequestsEach; ++i) {
                const Bytes request = Pattern(50 + t * 400 + i, static_cast<uint8_t>(t * 31 + i));
                Bytes reply(request.size());
                int32_t n = 0;
                if (a.SendAndWait(Loopback(), static_cast<uint16_t>(b.DefaultPort()), request.data(),
                                  request.size(), reply.data(), reply.size(), n, 0, 0, 3000) &&
                    reply == request)
                    ++goodReplies;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(goodReplies.load(), kRequesters * kRequestsEach);
    EXPECT_TRUE(test::PollUntil([&] { return messageCount.load() == kSenders * kMessagesEach; }, 5s))
        << messageCount.load();
    // A sender's last datagrams may still be on their way when it ends.
    EXPECT_TRUE(test::PollUntil([&] { return rawCount.load() == kSenders * kRawEach; }, 5s))
        << rawCount.load();
    EXPECT_FALSE(rawConcurrent.load());
    std::lock_guard l(lock);
    ASSERT_EQ(raw.size(), size_t(kSenders));
    for (auto& [port, numbers] : raw) {
        ASSERT_EQ(numbers.size(), size_t(kRawEach)) << port;
        for (uint32_t i = 0; i < kRawEach; ++i)
            ASSERT_EQ(numbers[i], i) << "sender " << port;
    }
    for (auto& [port, numbers] : messages)
        EXPECT_EQ(numbers.size(), size_t(kMessagesEach)) << port;
    a.SetActive(false);
    b.SetActive(false);
}

// ---------------------------------------------------------------------------------------------------
// Requests and replies

// Datagrams read ahead in one batch never wait behind a handler that takes long: the socket goes on to
// another thread with them. Each round sends one datagram whose handler waits and seven behind it in one
// system call, so the reader most likely takes them in one batch.
TEST(UDPClient, DatagramsReadAheadAreHandledWhileAHandlerWaits) {
    // Made before the party, so its threads stop before these go.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int released = 0;
    std::atomic<int> others{0};
    Party b(3);
    b.transport.BatchReads = true;
    b.onRead = [&](TRecvData& d) {
        if (std::string(reinterpret_cast<const char*>(d.Body), size_t(d.BodyLength)) != "hold") {
            others.fetch_add(1);
            return;
        }
        std::unique_lock l(lock);
        changed.wait_for(l, 30s, [&] { return release; });
        ++released;
        changed.notify_all();
    };
    b.Open();
    Party a(1);
    a.Open();
    uint32_t sequence = 0;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<Bytes> frames{Frame({1, 0, 77, ++sequence, 1, 0, Text("hold")})};
        for (int i = 0; i < 7; ++i)
            frames.push_back(Frame({1, 0, 77, ++sequence, 1, 0, Text("x")}));
        std::vector<TDatagramRef> refs;
        for (const Bytes& f : frames)
            refs.push_back({f.data(), static_cast<int32_t>(f.size())});
        ASSERT_EQ(a.transport.SendBatch(Loopback(), b.Port(), refs.data(), static_cast<int32_t>(refs.size())),
                  8);
        EXPECT_TRUE(test::PollUntil([&] { return others.load() == 7 * round; }, 10s)) << others.load();
        std::unique_lock l(lock);
        release = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return released == round; }));
        release = false;
    }
}

// A sender InOrderFrom names has its messages handled one at a time, in the order they came, while
// another sender is handled beside it and no thread waits for the held one; a flood from it keeps at
// most a quarter of the pool waiting (the rest dropped), so others still get blocks.
TEST(UDPClient, AnInOrderSendersMessagesRunOneAtATimeInTheirOrderWhileOthersGoOn) {
    // Made before the party, so its threads (still handling A's later messages when the test ends)
    // stop before these go.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::vector<int> fromA;  // the numbers of A's messages, as handled
    bool otherSeen = false;
    Party b(3, 64);
    b.transport.InOrderFrom = [](uint32_t ip) { return ip == Loopback(); };
    RawUdp a, c;
    const uint16_t portA = a.Port();
    b.onRead = [&](TRecvData& d) {
        const std::string text(reinterpret_cast<const char*>(d.Body), size_t(d.BodyLength));
        std::unique_lock l(lock);
        if (text == "hold") {
            changed.wait_for(l, 30s, [&] { return release; });
        } else if (d.PeerPort == portA) {
            fromA.push_back(std::stoi(text));
        } else {
            otherSeen = true;
        }
        changed.notify_all();
    };
    b.Open();
    uint32_t sequence = 0;
    a.SendTo(Loopback(), b.Port(), Frame({1, 0, 77, ++sequence, 1, 0, Text("hold")}));
    constexpr int kSent = 40;
    for (int i = 1; i <= kSent; ++i)
        a.SendTo(Loopback(), b.Port(), Frame({1, 0, 77, ++sequence, 1, 0, Text(std::to_string(i))}));
    c.SendTo(Loopback(), b.Port(), Frame({1, 0, 78, 1, 1, 0, Text("other")}));
    {
        std::unique_lock l(lock);
        ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return otherSeen; }));
        EXPECT_TRUE(fromA.empty());  // all behind the held one
        release = true;
        changed.notify_all();
        // At least a part of what may wait behind a sender comes, in order.
        ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return fromA.size() >= 16; })) << fromA.size();
    }
    std::lock_guard l(lock);
    EXPECT_TRUE(std::is_sorted(fromA.begin(), fromA.end()));
    EXPECT_EQ(std::adjacent_find(fromA.begin(), fromA.end()), fromA.end());
    EXPECT_LE(fromA.size(), size_t(kSent));
}

TEST(UDPClient, ReplyIsTakenOnlyFromTheAddressTheRequestWentTo) {
    Party a(1);
    a.Open();
    RawUdp server, spoofer;
    const uint32_t me = a.transport.UserID.load();
    std::jthread serverSide([&] {
        auto request = server.Receive();
        ASSERT_TRUE(request);
        auto f = test::Unframe(request->data);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->flag, 1);
        const FrameSpec reply{.flag = 1, .userID = me, .sequence = f->sequence, .payload = Text("forged")};
        spoofer.SendTo(Loopback(), a.Port(), Frame(reply));  // right id and sequence, wrong sender
        FrameSpec tooLong = reply;
        tooLong.payload = Pattern(11);  // longer than the requester's buffer
        server.SendTo(Loopback(), a.Port(), Frame(tooLong));
        FrameSpec real = reply;
        real.payload = Text("real");
        server.SendTo(Loopback(), a.Port(), Frame(real));
    });
    uint8_t buffer[10];
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t n = 0;
    const bool ok = a.transport.SendAndWait(server.IP(), server.Port(), "ask", 3, buffer, 4, n, 0, 0, 2000);
    serverSide.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(buffer, buffer + n), Text("real"));
    EXPECT_EQ(buffer[4], 0xEE);  // nothing past the capacity
    EXPECT_FALSE(a.NextMessage(50ms));
}

TEST(UDPClient, OversizedReplyCountsAsNoReply) {
    Party a, b;
    b.onRead = [](TRecvData& d) {
        std::memset(d.ReplyBuffer, 7, 1400);
        d.ReplyLength = 1400;
    };
    a.Open();
    b.Open();
    uint8_t buffer[1500];
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t n = -1;
    EXPECT_FALSE(a.transport.SendAndWait(Loopback(), b.Port(), "q", 1, buffer, 1300, n, 0, 0, 300));
    EXPECT_EQ(n, 0);
    for (uint8_t byte : buffer)
        ASSERT_EQ(byte, 0xEE);
}

TEST(UDPClient, RepliesNobodyWaitsForAreDropped) {
    Party a(1);
    a.Open();
    RawUdp peer;
    const uint32_t me = a.transport.UserID.load();
    // Flag 1, our id, a sequence no request waits for: not a message for the handler.
    peer.SendTo(Loopback(), a.Port(),
                Frame({.flag = 1, .userID = me, .sequence = 999, .payload = Text("x")}));
    // The same with sequence 0, or another party's id, is an incoming request.
    peer.SendTo(Loopback(), a.Port(), Frame({.flag = 1, .userID = me, .sequence = 0, .payload = Text("y")}));
    peer.SendTo(Loopback(), a.Port(),
                Frame({.flag = 1, .userID = me + 1, .sequence = 999, .payload = Text("z")}));
    EXPECT_EQ(a.NextMessage()->body, Text("y"));
    EXPECT_EQ(a.NextMessage()->body, Text("z"));
}

TEST(UDPClient, WaitsEndWithFalseOnTimeoutStopFlagAndClosing) {
    Party a;
    a.Open();
    RawUdp silent;
    uint8_t buffer[16];
    int32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(a.transport.SendAndWait(silent.IP(), silent.Port(), "q", 1, buffer, 16, n, 0, 0, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    std::atomic<bool> stop{false};
    a.transport.StopFlag = &stop;
    std::jthread stopper([&] {
        silent.Receive();
        stop = true;
    });
    EXPECT_FALSE(a.transport.SendAndWait(silent.IP(), silent.Port(), "q", 1, buffer, 16, n, 0, 0, 60000));
    stopper.join();
    a.transport.StopFlag = nullptr;

    std::jthread closer([&] {
        silent.Receive();
        a.transport.SetActive(false);
    });
    EXPECT_FALSE(a.transport.SendAndWait(silent.IP(), silent.Port(), "q", 1, buffer, 16, n, 0, 0, 60000));
    closer.join();
    EXPECT_FALSE(a.transport.SendAndWait(silent.IP(), silent.Port(), "q", 1, buffer, 16, n, 0, 0, 10));
}

// ---------------------------------------------------------------------------------------------------
// Reassembly, with hand-made datagrams; one work thread keeps their order

std::vector<Bytes> Fragments(uint32_t sequence, const Bytes& body, uint32_t userID = 77) {
    std::vector<Bytes> out;
    const uint8_t count = static_cast<uint8_t>((body.size() + 1283) / 1284);
    for (uint8_t i = 0; i < count; ++i) {
        const size_t from = i * 1284, n = std::min<size_t>(1284, body.size() - from);
        out.push_back(Frame({.userID = userID,
                             .sequence = sequence,
                             .count = count,
                             .index = i,
                             .payload = Bytes(body.begin() + from, body.begin() + from + n)}));
    }
    return out;
}

TEST(UDPClient, FragmentsInAnyOrderRebuildTheMessageOnce) {
    Party a(1);
    a.Open();
    RawUdp peer;
    const Bytes body = Pattern(5000, 3);
    auto f = Fragments(41, body);
    // Reversed, with a repeat of the last fragment and of one in the middle.
    for (int i : {3, 3, 2, 1, 2, 0})
        peer.SendTo(Loopback(), a.Port(), f[i]);
    auto m = a.NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, body);
    EXPECT_EQ(m->sequence, 41u);
    // A repeat after completion starts a new partial message and delivers nothing.
    peer.SendTo(Loopback(), a.Port(), f[1]);
    peer.SendTo(Loopback(), a.Port(), Frame({.payload = Text("sentinel")}));
    EXPECT_EQ(a.NextMessage()->body, Text("sentinel"));
    EXPECT_EQ(a.transport.PartialCount(), 1);
}

TEST(UDPClient, DamagedForeignAndMalformedFragmentsAreDropped) {
    Party a(1);
    a.Open();
    RawUdp peer, other(Loopback(2));
    const Bytes body = Pattern(2000, 5);
    auto f = Fragments(42, body);
    auto send = [&](const Bytes& d) { peer.SendTo(Loopback(), a.Port(), d); };
    FrameSpec first{.userID = 77,
                    .sequence = 42,
                    .count = 2,
                    .index = 0,
                    .payload = Bytes(body.begin(), body.begin() + 1284)};

    send([&] {
        FrameSpec s = first;
        s.damage = true;
        return Frame(s);
    }());  // bad checksum
    send([&] {
        FrameSpec s = first;
        s.type = 3;
        return Frame(s);
    }());  // unknown type
    send([&] {
        FrameSpec s = first;
        s.payload.resize(1000);
        return Frame(s);
    }());  // short, not last
    send([&] {
        FrameSpec s = first;
        s.count = 9;
        return Frame(s);
    }());  // count above 8
    send([&] {
        FrameSpec s = first;
        s.count = 0;
        return Frame(s);
    }());  // count 0
    send([&] {
        FrameSpec s = first;
        s.index = 2;
        return Frame(s);
    }());                                          // index past count
    send(Bytes(f[0].begin(), f[0].begin() + 15));  // below 16 bytes
    other.SendTo(Loopback(), a.Port(), f[0]);      // same id and sequence from another sender: not ours
    send(f[1]);
    send(Frame({.payload = Text("sentinel")}));
    EXPECT_EQ(a.NextMessage()->body, Text("sentinel"));
    EXPECT_FALSE(a.NextMessage(50ms));
    send(f[0]);
    auto m = a.NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, body);
    EXPECT_EQ(m->ip, peer.IP());
    EXPECT_EQ(a.transport.PartialCount(), 1);  // the other sender's half message waits alone
}

TEST(UDPClient, PartialMessagesExpire) {
    Party a(1);
    a.transport.ReassemblyTimeoutMs = 100;
    a.Open();
    RawUdp peer;
    const Bytes body = Pattern(1300);
    auto f = Fragments(43, body);
    peer.SendTo(Loopback(), a.Port(), f[0]);
    // Its record opens when the listener reads it (late, on a busy machine); from then on its deadline
    // cannot be signalled: let it pass.
    ASSERT_TRUE(test::PollUntil([&] { return a.transport.PartialCount() == 1; }, 10s));
    std::this_thread::sleep_for(200ms);
    peer.SendTo(Loopback(), a.Port(), f[1]);  // its record is gone: a new one opens instead
    peer.SendTo(Loopback(), a.Port(), Frame({.payload = Text("sentinel")}));
    EXPECT_EQ(a.NextMessage()->body, Text("sentinel"));
    EXPECT_FALSE(a.NextMessage(50ms));
    EXPECT_EQ(a.transport.PartialCount(), 1);
}

TEST(UDPClient, PartialMessagesAreBoundedPerSenderAndInAll) {
    Party a(1);
    a.Open();
    const Bytes body = Pattern(1300);
    std::vector<std::unique_ptr<RawUdp>> senders;
    for (int s = 0; s < 20; ++s) {
        senders.push_back(std::make_unique<RawUdp>(Loopback(10 + s)));
        for (uint32_t q = 1; q <= 20; ++q)
            senders.back()->SendTo(Loopback(), a.Port(), Fragments(q, body)[0]);
        senders.back()->SendTo(Loopback(), a.Port(), Frame({.payload = Text("sentinel")}));
        ASSERT_TRUE(a.NextMessage());
        EXPECT_EQ(a.transport.PartialCount(),
                  std::min(TUDPClient::kMaxPartials, (s + 1) * TUDPClient::kMaxPartialsPerSender));
    }
    // Even at the bound, a new sender's message still gets through (the oldest partial makes room).
    RawUdp late(Loopback(99));
    for (const Bytes& d : Fragments(1, Pattern(3000)))
        late.SendTo(Loopback(), a.Port(), d);
    auto m = a.NextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, Pattern(3000));
}

// ---------------------------------------------------------------------------------------------------
// Raw datagrams, buffers and errors

TEST(UDPClient, RawDatagramsNeedTheirChecksum) {
    Party a;
    a.Open();
    RawUdp peer;
    const Bytes contents = Pattern(1055, 8);
    peer.SendTo(Loopback(), a.Port(), test::RawDatagram(contents, false));
    peer.SendTo(Loopback(), a.Port(), Bytes{2, 1, 2, 3});  // shorter than its head
    peer.SendTo(Loopback(), a.Port(), test::RawDatagram(contents));
    auto r = a.NextRaw();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, contents);
    EXPECT_EQ(r->port, peer.Port());
    EXPECT_EQ(r->socket, a.transport.PrimarySocket());
    EXPECT_FALSE(a.NextRaw(50ms));
    EXPECT_FALSE(a.NextMessage(0ms));
}

TEST(UDPClient, WithEveryBufferInUseDatagramsAreReadAndDiscarded) {
    Party a(1, 2);
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> inHandler{false};
    a.onRead = [&](TRecvData&) {
        inHandler = true;
        std::lock_guard wait(gate);
    };
    a.Open();
    RawUdp peer;
    peer.SendTo(Loopback(), a.Port(), Frame({.payload = Text("1")}));
    ASSERT_TRUE(test::PollUntil([&] { return inHandler.load(); }));
    for (const char* s : {"2", "3", "4", "5"})
        peer.SendTo(Loopback(), a.Port(), Frame({.payload = Text(s)}));
    // One block is in the handler and one holds "2"; the rest find none. Read one at a time, a datagram
    // that finds no block is discarded as it is read: once the socket holds nothing, all were.
    const int fd = a.transport.PrimarySocket()->Handle();
    ASSERT_TRUE(test::PollUntil(
        [&] {
            int queued = -1;
            return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
        },
        10s));
    hold.unlock();
    EXPECT_EQ(a.NextMessage()->body, Text("1"));
    EXPECT_EQ(a.NextMessage()->body, Text("2"));
    peer.SendTo(Loopback(), a.Port(), Frame({.payload = Text("6")}));
    EXPECT_EQ(a.NextMessage()->body, Text("6"));  // blocks came back to the pool
}

TEST(UDPClient, ErrorsReachTheErrorEvent) {
    Party a;
    a.onRead = [](TRecvData&) { throw std::runtime_error("bad"); };
    a.onRaw = [] { throw std::logic_error("raw bad"); };
    a.Open();
    RawUdp peer;
    peer.SendTo(Loopback(), a.Port(), Frame({.payload = Text("x")}));
    EXPECT_TRUE(
        a.WaitError("\"DoUDPClientRead\" raised exception class [std::runtime_error] with message \"bad\""));
    // A socket's own run-time errors come through too.
    peer.SendTo(Loopback(), a.Port(), test::RawDatagram(Text("r")));
    EXPECT_TRUE(a.WaitError("OnUDPRead \"std::logic_error\" Excpetion: raw bad"));
    if (LoopbackOnly()) {
        EXPECT_FALSE(a.transport.SendData(htonl(0x0A000001), 9, "x", 1));
        EXPECT_TRUE(a.WaitError("sendto: destination outside loopback refused"));
    }
}

TEST(UDPClient, OpeningThatCannotBindRaisesAndStaysClosed) {
    RawUdp busy(htonl(INADDR_ANY));
    TUDPClient transport;
    transport.ServerMode = true;  // the configured port must be free
    transport.SetDefaultPort(busy.Port());
    EXPECT_THROW(transport.SetActive(true), EUDPError);
    EXPECT_FALSE(transport.Active());
    EXPECT_EQ(transport.PrimarySocket(), nullptr);
    EXPECT_FALSE(transport.SendData(Loopback(), busy.Port(), "x", 1));

    transport.ServerMode = false;  // now it moves on to a following port
    transport.SetActive(true);
    EXPECT_GT(transport.DefaultPort(), busy.Port());
    const int32_t bound = transport.DefaultPort();
    transport.SetDefaultPort(bound + 5);  // ignored while active
    EXPECT_EQ(transport.DefaultPort(), bound);
}

TEST(UDPClient, ClosingWhileTrafficFlowsIsSafeAndReopens) {
    Party a(3), b(3);
    b.onRead = [](TRecvData& d) {
        std::memcpy(d.ReplyBuffer, d.Body, d.BodyLength);
        d.ReplyLength = d.BodyLength;
    };
    a.Open();
    b.Open();
    std::atomic<bool> stop{false};
    test::ScopedThreads load([&] { stop = true; });
    for (int t = 0; t < 3; ++t)
        load.Start([&] {
            const Bytes m = Pattern(3000);
            uint8_t reply[3000];
            int32_t n;
            while (!stop) {
                b.transport.SendData(Loopback(), a.Port(), m.data(), m.size());
                a.transport.SendAndWait(Loopback(), b.Port(), m.data(), m.size(), reply, sizeof reply, n, 0,
                                        0, 20);
            }
        });
    for (int cycle = 0; cycle < 30; ++cycle) {
        b.transport.SetActive(false);
        b.transport.SetActive(true);
        a.transport.SetActive(false);
        a.transport.SetActive(true);
    }
    load.Join();
    uint8_t reply[4];
    int32_t n = 0;
    EXPECT_TRUE(a.transport.SendAndWait(Loopback(), b.Port(), "ping", 4, reply, 4, n, 0, 0, 2000));
}

// ---------------------------------------------------------------------------------------------------
// Several local addresses

TEST(UDPClient, MultiAddressBindAnswersThroughTheSocketThePeerUsed) {
    Party a(1);
    a.transport.UsedMulIPBind = true;
    a.transport.LocalAddresses = [] { return std::vector<uint32_t>{Loopback(1), Loopback(2), Loopback(3)}; };
    a.Open();
    ASSERT_EQ(a.transport.SocketCount(), 3);
    EXPECT_TRUE(a.transport.MultiAddressBound());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.transport.Socket(i)->EventIndex, i + 1);
        EXPECT_EQ(a.transport.Socket(i)->LocalIP(), Loopback(i + 1));
    }
    const uint16_t port3 = a.transport.Socket(2)->DefaultPort;

    RawUdp peer(Loopback(9));
    // A damaged datagram must not teach the socket the peer.
    peer.SendTo(Loopback(3), port3, Frame({.payload = Text("bad"), .damage = true}));
    peer.SendTo(Loopback(3), port3, Frame({.payload = Text("sentinel")}));
    ASSERT_TRUE(a.NextMessage());
    // Only the checked datagram taught socket 3; the others never heard of the peer.
    EXPECT_EQ(a.transport.Socket(2)->PeerCount(), 1);
    EXPECT_FALSE(a.transport.Socket(0)->KnowsPeer(peer.IP()));

    ASSERT_TRUE(a.transport.SendData(peer.IP(), peer.Port(), "hi", 2));
    auto d = peer.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ip, Loopback(3));
    // An unknown peer is reached through the primary socket.
    RawUdp stranger(Loopback(8));
    ASSERT_TRUE(a.transport.SendData(stranger.IP(), stranger.Port(), "hi", 2));
    d = stranger.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ip, Loopback(1));
}

TEST(UDPClient, MultiAddressBindLeavesOutAddressesThatFail) {
    RawUdp busy(Loopback(2));
    TUDPClient transport;
    transport.ServerMode = true;
    transport.SetDefaultPort(busy.Port());
    transport.UsedMulIPBind = true;
    transport.LocalAddresses = [] { return std::vector<uint32_t>{Loopback(1), Loopback(2), Loopback(3)}; };
    transport.SetActive(true);
    ASSERT_EQ(transport.SocketCount(), 2);
    EXPECT_EQ(transport.Socket(1)->EventIndex, 3);

    TUDPClient nothing;
    nothing.ServerMode = true;
    nothing.SetDefaultPort(busy.Port());
    nothing.UsedMulIPBind = true;
    nothing.LocalAddresses = [] { return std::vector<uint32_t>{Loopback(2), Loopback(2)}; };
    EXPECT_THROW(nothing.SetActive(true), EUDPError);
    EXPECT_FALSE(nothing.Active());
}

// ---------------------------------------------------------------------------------------------------
// Another process, directly and through a real SOCKS5 relay

// The peer program with pipes on its standard input and output; stopped by its pid when the test ends.
class PeerProcess {
public:
    PeerProcess() {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        const std::string port = std::to_string(test::FreeUdpPort());
        char* argv[] = {const_cast<char*>(UDP_PEER_PROCESS), const_cast<char*>(port.c_str()), nullptr};
        const int rc = ::posix_spawn(&pid_, UDP_PEER_PROCESS, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            ::close(out[0]);
            throw std::runtime_error("cannot start the peer process");
        }
        char line[64] = {};
        size_t got = 0;
        while (got < sizeof line - 1 && ::read(out[0], line + got, 1) == 1 && line[got] != '\n')
            ++got;
        ::close(out[0]);
        if (std::sscanf(line, "ready %hu", &port_) != 1) throw std::runtime_error("peer did not start");
    }
    ~PeerProcess() {
        ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t Port() const { return port_; }
    // Exit status once the peer has ended by itself.
    int Finish() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    uint16_t port_ = 0;
};

void ExchangeWithPeerProcess(Party& a, PeerProcess& peer) {
    for (int32_t length : {1, 1284, 1285, 10271}) {
        SCOPED_TRACE(length);
        const Bytes request = Pattern(length, 6);
        Bytes reply(8192 + 4096);
        int32_t n = 0;
        ASSERT_TRUE(a.transport.SendAndWait(Loopback(), peer.Port(), request.data(), length, reply.data(),
                                            reply.size(), n, 0, 0, 3000));
        ASSERT_EQ(n, std::min(length, 8192));
        EXPECT_TRUE(std::equal(request.rbegin(), request.rbegin() + n, reply.begin()));
    }
    const std::string push = "push 9000";
    ASSERT_TRUE(a.transport.SendData(Loopback(), peer.Port(), push.data(), push.size()));
    auto m = a.NextMessage();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->body.size(), 9000u);
    for (int i = 0; i < 9000; ++i)
        ASSERT_EQ(m->body[i], static_cast<uint8_t>(i * 7 + 3));
    EXPECT_EQ(m->userID, 424242u);
    EXPECT_EQ(m->port, peer.Port());
    ASSERT_TRUE(a.transport.SendData(Loopback(), peer.Port(), "quit", 4));
    EXPECT_EQ(peer.Finish(), 0);
}

TEST(UDPClientProcesses, ExchangeWithAnotherProcess) {
    PeerProcess peer;
    Party a;
    a.Open();
    ExchangeWithPeerProcess(a, peer);
}

TEST(UDPClientProcesses, ExchangeWithAnotherProcessThroughDante) {
    test::DanteServer dante;
    PeerProcess peer;
    Party a;
    a.Open();
    TUDP* socket = a.transport.PrimarySocket();
    socket->ProxyInfo.ProxyServer = "127.0.0.1";
    socket->ProxyInfo.ProxyPort = dante.Port();
    socket->SetProxyEnabled(true);
    ASSERT_EQ(socket->Association(), paEstablished);
    ExchangeWithPeerProcess(a, peer);
}

}  // namespace
}  // namespace sorrel
