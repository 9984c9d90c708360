#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/CmdStreamClass.h"
#include "common/UDPClientClass.h"
#include "support/TestEnv.h"
#include "tests/support/StandinProcess.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

uint32_t ip(const char* text) {
    return inet_addr(text);
}

// Builds a message body field by field.
struct Writer {
    // The buffer starts oversized; Done trims it to s.Size(), the count of bytes actually written.
    Bytes bytes = Bytes(10271);
    TCmdStream s;
    Writer() { s.SetWriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size())); }
    Writer& W(uint16_t v) { return (s.WriteWord(v), *this); }
    Writer& D(uint32_t v) { return (s.WriteDWord(v), *this); }
    Writer& B(uint8_t v) { return (s.WriteByte(v), *this); }
    Writer& Q(int64_t v) { return (s.WriteInt64(v), *this); }
    // Writes a 20-byte field of one repeated byte, so tests tell fields apart by their fill, e.g.
    // 0x11 against 0x22, and can spot them in raw replies.
    Writer& H(uint8_t fill) {
        for (int i = 0; i < 20; ++i)
            s.WriteByte(fill);
        return *this;
    }
    Writer& Str(const std::string& v) { return (s.WriteString(v), *this); }
    Bytes Done() {
        bytes.resize(static_cast<size_t>(s.Size()));
        return bytes;
    }
};

struct Reader {
    TCmdStream s;
    explicit Reader(const Bytes& b) { s.SetReadBuffer(b.data(), static_cast<int32_t>(b.size())); }
    // Lets a test jump straight to a fixed field without reading the fields before it.
    Reader& At(int32_t offset) { return (s.Seek(offset, 0), *this); }
    uint8_t B() { return s.ReadByte(); }
    uint16_t W() { return s.ReadWord(); }
    uint32_t D() { return s.ReadDWord(); }
    int64_t Q() { return s.ReadInt64(); }
    std::string Str() { return s.ReadString(); }
};

// One installation's transport: requests with replies, and the one-way messages that reach it.
class Peer {
public:
    Peer() {
        // The port comes from the process id and lies in 20000..39999; pid 45123 gives 20000 +
        // 5123 = 25123.
        udp.SetDefaultPort(20000 + static_cast<int32_t>(getpid() % 20000));
        udp.WorkThreadCount = 2;
        // Runs on the transport's read threads: each body is copied into the queue under the lock,
        // and Await is woken to rescan.
        udp.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) {
            std::lock_guard guard(lock);
            received.emplace_back(d.Body, d.Body + d.BodyLength);
            arrived.notify_all();
        };
        udp.SetActive(true);
    }
    // The read threads touch the list below, which members destroy before the transport.
    ~Peer() { udp.SetActive(false); }
    uint16_t Port() const { return static_cast<uint16_t>(udp.DefaultPort()); }

    Bytes Request(uint16_t port, const Bytes& body, uint32_t timeoutMs = 3000) {
        uint8_t reply[8192];
        int32_t length = 0;
        // On failure or timeout Request returns an empty body, which the silence test relies on;
        // replies are capped at the 8192-byte buffer.
        if (!udp.SendAndWait(ip("127.0.0.1"), port, body.data(), static_cast<int32_t>(body.size()), reply,
                             sizeof reply, length, 0, 0, timeoutMs))
            return {};
        return Bytes(reply, reply + length);
    }
    void Send(uint16_t port, const Bytes& body) {
        udp.SendData(ip("127.0.0.1"), port, body.data(), static_cast<int32_t>(body.size()));
    }
    // The first message with this code that arrived, waiting up to 3 seconds; empty when none.
    Bytes Await(uint16_t code) {
        std::unique_lock guard(lock);
        Bytes found;
        arrived.wait_for(guard, std::chrono::seconds(3), [&] {
            for (auto it = received.begin(); it != received.end(); ++it) {
                // The code is the body's first word, low byte first: code 21 matches bodies
                // starting 0x15 0x00. Erasing the match lets a second Await for the same code find
                // the next one.
                if (it->size() >= 2 && (*it)[0] == (code & 0xFF) && (*it)[1] == code >> 8) {
                    found = *it;
                    received.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    TUDPClient udp;

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Bytes> received;
};

Bytes loginBody(uint16_t code, uint32_t userId, uint8_t nat, uint32_t session = 0) {
    Writer w;
    w.W(code)
        .W(0)
        .D(userId)
        .D(ip("192.168.1.9"))
        .W(6661)
        .D(ip("255.255.255.0"))
        .B(nat)
        .W(1171)
        .D(77)
        .B(0)
        .H(0xAB);
    if (code == 4) w.D(session);
    return w.Done();
}

class StandinServers : public ::testing::Test {
protected:
    void Start(const std::string& config = "") {
        // The config file is rewritten on every Start, and an empty config still creates it. With
        // --port 0 the test takes the port from servers->Port.
        std::ofstream(dir.path() / "servers.ini") << config;
        servers = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_SERVERS,
            std::vector<std::string>{"--port", "0", "--config", (dir.path() / "servers.ini").string(),
                                     "--log", (dir.path() / "servers.log").string()});
    }
    // Logs an installation in: its user id and session value.
    std::pair<uint32_t, uint32_t> Login(Peer& peer) {
        // Identity reply: code word at 0, a second word at 2, result byte at 4, user id at 5.
        // Login reply: result at 4, address 5..8, port 9..10, time 11..18, so the session starts
        // at 19.
        const Bytes id = peer.Request(servers->Port, Writer().W(1).W(0).W(1171).D(77).B(0).H(1).Done());
        const uint32_t userId = Reader(id).At(5).D();
        const Bytes answer = peer.Request(servers->Port, loginBody(2, userId, 2));
        return {userId, Reader(answer).At(19).D()};
    }

    test::TempFolder dir;
    std::unique_ptr<test::TStandinProcess> servers;
};

TEST_F(StandinServers, SessionFromUserIdToLogout) {
    Start(
        "[server]\nFirstUserId=500\nLatestVersion=1172\nPackageUrl=http://127.0.0.1/"
        "up.exe\nVersionText=2.2 \xe7\x89\x88\n");  // U+7248, one GBK character on the wire
    Peer peer;
    const Bytes id = peer.Request(servers->Port, Writer().W(1).W(0).W(1171).D(77).B(0).H(1).Done());
    ASSERT_EQ(id.size(), 11u);
    Reader r(id);
    EXPECT_EQ(r.W(), 1);
    EXPECT_EQ(r.At(4).B(), 1);
    const uint32_t userId = r.D();
    EXPECT_EQ(userId, 500u);

    const Bytes list = peer.Request(servers->Port, Writer().W(6).W(0).D(userId).W(1).Done());
    Reader l(list);
    EXPECT_EQ(l.At(4).B(), 1);
    EXPECT_EQ(l.W(), 2);  // list version
    ASSERT_EQ(l.W(), 7);  // groups 0 to 6
    const std::string self = "127.0.0.1:" + std::to_string(servers->Port);
    for (int g = 0; g <= 6; ++g)
        EXPECT_EQ(l.Str(), std::to_string(g) + ":" + self);

    const Bytes login = peer.Request(servers->Port, loginBody(2, userId, 2));
    ASSERT_EQ(login.size(), 27u);
    Reader a(login);
    EXPECT_EQ(a.At(4).B(), 1);
    EXPECT_EQ(a.D(), ip("127.0.0.2"));  // the first installation's own loopback address
    EXPECT_EQ(a.W(), peer.Port());
    // The login reply's 64-bit time must be within 5 seconds of this machine's clock.
    EXPECT_NEAR(static_cast<double>(a.Q()), static_cast<double>(time(nullptr)), 5);
    const uint32_t session = a.D();
    EXPECT_NE(session, 0u);

    const Bytes alive = peer.Request(servers->Port, loginBody(4, userId, 2, session));
    Reader k(alive);
    EXPECT_EQ(k.At(4).B(), 1);
    EXPECT_EQ(k.At(24).W(), 1172);
    EXPECT_EQ(k.At(30).Str(), "http://127.0.0.1/up.exe");
    EXPECT_EQ(k.Str(), "2.2 \xe7\x89\x88");
    // A session off by one gets result 3, the same value the logout loop below waits for.
    EXPECT_EQ(Reader(peer.Request(servers->Port, loginBody(4, userId, 2, session + 1))).At(4).B(), 3);

    peer.Send(servers->Port, Writer().W(3).W(0).D(userId).D(session).Done());
    // the logout has no reply; the next keep-alive finds the session gone
    uint8_t result = 1;
    // Polls up to 50 keep-alives, stopping at the first that reports result 3.
    for (int i = 0; i < 50 && result != 3; ++i)
        result = Reader(peer.Request(servers->Port, loginBody(4, userId, 2, session))).At(4).B();
    EXPECT_EQ(result, 3);
}

TEST_F(StandinServers, SharesFindPeersAndRelaysQueries) {
    Start("[server]\nNatType=3\nEcho=77\n");
    Peer a, b;
    const auto [idA, sessionA] = Login(a);
    const auto [idB, sessionB] = Login(b);
    EXPECT_EQ(Reader(a.Await(8)).At(14).B(), 3);  // the scripted NAT-type notice and echo follow a login
    EXPECT_EQ(Reader(a.Await(12)).At(4).D(), 77u);

    // Sends the values 42 and 1 that come back in the reply at offsets 4 and 8.
    a.Send(servers->Port, Writer().W(13).W(0).D(idA).D(42).B(1).D(sessionA).H(0x11).H(0x22).Done());
    const Bytes shared = a.Await(14);
    ASSERT_EQ(shared.size(), 17u);
    Reader s(shared);
    EXPECT_EQ(s.At(4).D(), 42u);
    EXPECT_EQ(s.B(), 1);
    EXPECT_EQ(s.D(), 1u);
    EXPECT_EQ(s.D(), 1u);

    b.Send(servers->Port, Writer().W(20).W(0).D(idB).B(2).H(0x11).D(sessionB).Done());
    const Bytes peers = b.Await(21);
    // A 25-byte header and one 29-byte entry for A. From offset 25: id, outside address, port
    // (ending at 41). The four bytes 41..44 go unchecked. Then the relay address at 45, relay
    // port, version and a final byte, ending at 54.
    ASSERT_EQ(peers.size(), 25u + 29u);
    Reader p(peers);
    EXPECT_EQ(p.At(25).D(), idA);
    EXPECT_EQ(p.D(), ip("127.0.0.2"));
    EXPECT_EQ(p.W(), a.Port());
    EXPECT_EQ(p.D(), ip("192.168.1.9"));
    EXPECT_EQ(p.W(), 6661);
    EXPECT_EQ(p.At(45).D(), ip("127.0.0.1"));  // the relay
    EXPECT_EQ(p.W(), servers->Port);
    EXPECT_EQ(p.W(), 1171);
    EXPECT_EQ(p.B(), 2);

    // B's query through the relay reaches A unchanged
    Writer q;
    // The whole body is compared byte for byte at A, so every field must reach A unchanged.
    q.W(39).W(0).D(idA).D(idB).D(ip("127.0.0.3")).W(b.Port()).W(1171).B(2).B(0).H(0x11).Q(4096).B(0);
    const Bytes query = q.Done();
    b.Send(servers->Port, query);
    EXPECT_EQ(a.Await(39), query);
}

TEST_F(StandinServers, AnswersLookupsFromReports) {
    Start();
    Peer peer;
    Login(peer);
    Writer report;
    report.W(26).W(2).H(0x33).H(0x44).Q(9000).H(0x55).B(1).Str("http://127.0.0.1:1/f.bin").Str("http://ref/");
    peer.Send(servers->Port, report.Done());
    Writer hashes;
    hashes.W(33).W(2).H(0x33).Q(9000).D(1).D(2).D(3).H(0xA1).H(0xA2);
    peer.Send(servers->Port, hashes.Done());

    // reports have no reply: look until they have been taken
    Bytes urls;
    // Replies of 26 bytes or fewer, including the empty result of a timed-out Await, count as no
    // URLs yet, and the lookup is sent again.
    for (int i = 0; i < 50 && urls.size() <= 26; ++i) {
        peer.Send(servers->Port, Writer().W(22).W(0).H(0x33).Done());
        urls = peer.Await(23);
    }
    Reader u(urls);
    EXPECT_EQ(u.At(25).B(), 1);
    EXPECT_EQ(u.Str(), "http://127.0.0.1:1/f.bin");
    EXPECT_EQ(u.Str(), "http://ref/");

    peer.Send(servers->Port, Writer().W(24).W(2).H(0x55).Q(0).Done());
    const Bytes byUrl = peer.Await(25);
    // The hash field filled with 0x33 starts at byte 33 of this 73-byte reply, after the 64-bit
    // size at 24.
    ASSERT_EQ(byUrl.size(), 73u);
    EXPECT_EQ(Reader(byUrl).At(24).Q(), 9000);
    EXPECT_EQ(byUrl[33], 0x33);

    // The segment report is taken on its own: look until it has been.
    Bytes segments;
    // Expects a 44-byte head followed by the two 20-byte hashes from the report, so 0xA1 lands at
    // 44 and 0xA2 at 64.
    for (int i = 0; i < 50 && segments.size() < 44u + 40u; ++i) {
        peer.Send(servers->Port, Writer().W(35).W(2).H(0x33).Q(9000).D(1).D(2).Done());
        segments = peer.Await(36);
    }
    ASSERT_EQ(segments.size(), 44u + 40u);
    Reader g(segments);
    EXPECT_EQ(g.At(32).D(), 1u);
    EXPECT_EQ(g.D(), 2u);
    EXPECT_EQ(g.D(), 3u);
    EXPECT_EQ(segments[44], 0xA1);
    EXPECT_EQ(segments[64], 0xA2);
}

TEST_F(StandinServers, ScriptedSilenceRefusalAndFixedAnswers) {
    // Per-code sections script the answers. Code 1 is refused, giving result byte 2. Code 2 gets
    // no reply, hence the short 300 ms wait. Code 6 gets the given bytes returned verbatim.
    Start("[cmd.1]\nRefuse=1\n[cmd.2]\nSilent=1\n[cmd.6]\nReply=0600000102000000\n");
    Peer peer;
    EXPECT_EQ(Reader(peer.Request(servers->Port, Writer().W(1).W(0).W(1171).D(0).B(0).H(1).Done())).At(4).B(),
              2);
    EXPECT_TRUE(peer.Request(servers->Port, loginBody(2, 9, 0), 300).empty());
    EXPECT_EQ(peer.Request(servers->Port, Writer().W(6).W(0).D(9).W(1).Done()),
              (Bytes{6, 0, 0, 1, 2, 0, 0, 0}));
    servers->Stop();
    std::ifstream log(dir.path() / "servers.log");
    std::string first;
    std::getline(log, first);
    // rfind(..., 0) == 0 is a starts-with test. The identity body is 2+2+2+4+1+20 = 31 bytes, and
    // its hex begins with codes 1 and 0 and 1171 written low byte first.
    EXPECT_EQ(first.rfind("RECV\t127.0.0.1:" + std::to_string(peer.Port()) + "\t1\t31\t0100000093040000", 0),
              0u)
        << first;
}

TEST(StandinServersProcess, StopsOnSigtermAndBindsOnlyLoopback) {
    test::TStandinProcess servers(SORREL_STANDIN_SERVERS, {"--port", "0", "--bind", "127.0.0.7"});
    EXPECT_EQ(servers.Address, "127.0.0.7");
    EXPECT_EQ(servers.Stop(), 0);
    EXPECT_EQ(test::RunToExit(SORREL_STANDIN_SERVERS, {"--bind", "0.0.0.0"}), 2);
}

}  // namespace
}  // namespace sorrel
