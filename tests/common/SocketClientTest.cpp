/*
 * Exercises TClientSocket against throwaway local servers: scripted TCP servers whose behaviour is
 * a function of the accepted socket, a SOCKS5 proxy with optional login, hand-scripted SOCKS5
 * peers, and nginx serving a certificate from a test CA. Each test sets Host, Port and timeouts on
 * the object, calls Connect, then uses SendAll, Receive or ReceiveExact, and reads LastError for
 * the human-readable reason of a failure. The Socks5 fixture keeps the proxy settings in a member:
 * Through fills them, Aim stores their address in the socket before Connect, and so the fixture
 * must outlive the socket. The scripted proxy replies check that bytes following a reply stay in
 * the tunnel.
 */
#include "common/SocketClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "support/TestServers.h"

namespace sorrel {
namespace {

using test::NginxServer;
using test::ScriptedServer;
using test::SocksServer;
using test::TempFolder;
using test::TestCa;

// Echoes what it receives until the client closes.
void Echo(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A zero or negative recv ends the loop: the client closed or the read failed.
        if (n <= 0 || !ScriptedServer::SendAll(fd, std::string(buffer, static_cast<size_t>(n)))) return;
    }
}

// Waits, silent, until the client closes.
void Silent(int fd) {
    char c;
    // Reads and drops bytes, sending nothing, so the connection stays open until recv reports a
    // close or an error.
    while (recv(fd, &c, 1, 0) > 0) {
    }
}

// Sends the text and reads back exactly as many bytes; on failure it returns a marker string, so
// EXPECT_EQ shows which step broke.
std::string Exchange(TClientSocket& socket, const std::string& text) {
    if (!socket.SendAll(text.data(), text.size())) return "send failed";
    std::string back(text.size(), '\0');
    return socket.ReceiveExact(back.data(), back.size()) ? back : "receive failed";
}

TEST(ClientSocket, NewObjectIsClosed) {
    TClientSocket socket;
    EXPECT_FALSE(socket.Connected());
    // Disconnect returns -1 on a socket that never connected and 0 on a connected one.
    EXPECT_EQ(socket.Disconnect(), -1);
}

TEST(ClientSocket, DirectExchangeThenPeerCloseGivesZero) {
    ScriptedServer server([](int fd) {
        ScriptedServer::SendAll(fd, ScriptedServer::ReadLine(fd) + "!");
        // Half-closing the write side makes the client read end-of-stream while the server still
        // holds the socket.
        shutdown(fd, SHUT_WR);
        Silent(fd);
    });
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = server.port();
    ASSERT_TRUE(socket.Connect(5000));
    EXPECT_TRUE(socket.Connected());
    ASSERT_TRUE(socket.SendAll("ping\r\n", 6));
    char buffer[16];
    // "ping" plus "!" is five bytes, so the line end sent by the client is not part of the echoed
    // text.
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "ping!");
    // Zero, not -1, marks an orderly close by the peer.
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(socket.Disconnect(), 0);
    EXPECT_FALSE(socket.Connected());
    // The object connects again after a disconnect.
    ASSERT_TRUE(socket.Connect(5000));
    ASSERT_TRUE(socket.SendAll("again\r\n", 7));
    // The server runs its script again for the new connection: "again!" is six bytes.
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer), 6);
}

TEST(ClientSocket, ReceiveTimesOut) {
    ScriptedServer server(Silent);
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = server.port();
    socket.RecvTimeOut = 150;
    ASSERT_TRUE(socket.Connect(5000));
    char c;
    // No byte within RecvTimeOut (150 ms) makes Receive return -1.
    EXPECT_EQ(socket.Receive(&c, 1), -1);
}

TEST(ClientSocket, DisconnectFromAnotherThreadWakesBlockedReceive) {
    std::promise<void> accepted;
    ScriptedServer server([&](int fd) {
        accepted.set_value();
        Silent(fd);
    });
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = server.port();
    socket.RecvTimeOut = 120000;  // far longer than the test may take
    ASSERT_TRUE(socket.Connect(5000));
    // Waiting for the accept ensures the connection is fully up, so the -1 comes from the
    // disconnect and not from a failed setup.
    accepted.get_future().wait();
    auto result = std::async(std::launch::async, [&] {
        char c;
        return socket.Receive(&c, 1);
    });
    std::jthread stopper([&] { socket.Disconnect(); });
    // The 30-second bound turns a hang into a test failure instead of stalling the run.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
    stopper.join();
    EXPECT_FALSE(socket.Connected());
}

TEST(ClientSocket, UnresolvableOrEmptyHostNeverConnects) {
    ScriptedServer server(Silent);  // 0.0.0.0 would reach it
    TClientSocket socket;
    socket.Port = server.port();
    socket.Host = "";
    // An empty host must fail to resolve rather than be taken as the any-address; connections()
    // staying 0 confirms nothing reached the server.
    EXPECT_FALSE(socket.Connect(2000));
    socket.Disconnect();
    sockaddr_in address;
    EXPECT_FALSE(socket.ResolveAddress("", 80, address, 2000));
    EXPECT_TRUE(socket.ResolveAddress("localhost", 80, address, 2000));
    EXPECT_EQ(server.connections(), 0);
}

TEST(ClientSocket, LoopbackOnlyRefusesOtherDestinations) {
    ::setenv("SORREL_LOOPBACK_ONLY", "1", 1);
    // SORREL_LOOPBACK_ONLY stays set for the rest of the process; the later tests in this file
    // reach only loopback hosts.
    TClientSocket socket;
    socket.Host = "192.0.2.1";  // documentation range; refused before any packet leaves
    socket.Port = 80;
    EXPECT_FALSE(socket.Connect(2000));
    // The reason names the refused host and port.
    EXPECT_EQ(socket.LastError(), "connections outside the loopback network are off: 192.0.2.1:80");
}

class Socks5 : public ::testing::Test {
protected:
    // The echo server is the destination behind the proxy; each fixture instance gets its own.
    ScriptedServer echo_{Echo};
    TProxyConnectionInfo proxy_;

    void Through(uint16_t proxyPort, const std::string& user = {}, const std::string& password = {}) {
        proxy_.ProxyType = ptSocket5;
        proxy_.ProxyServer = "127.0.0.1";
        proxy_.ProxyPort = proxyPort;
        proxy_.ProxyUsername = user;
        proxy_.ProxyPassword = password;
        // Login is requested exactly when a user name is given; a password alone does not turn it
        // on.
        proxy_.BasicAuthentication = !user.empty();
    }
    // The socket keeps the address of proxy_, so changes to proxy_ made after Aim and before
    // Connect still apply.
    void Aim(TClientSocket& socket) {
        socket.Host = "localhost";  // resolved here, sent to the proxy as an address
        socket.Port = echo_.port();
        socket.Proxy = &proxy_;
        socket.RecvTimeOut = 3000;
    }
};

TEST_F(Socks5, CarriesTheConnectionWithAndWithoutLogin) {
    SocksServer open;
    SocksServer guarded("alice", "s3cret");
    struct Case {
        uint16_t port;
        std::string user, password;
        bool works;
    } cases[] = {
        {open.port(), "", "", true},
        {guarded.port(), "alice", "s3cret", true},
        {guarded.port(), "alice", "wrong", false},
        {guarded.port(), "", "", false},
        {open.port(), "alice", "s3cret", true},  // the proxy needs no login and says so
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.password);
        TClientSocket socket;
        Through(c.port, c.user, c.password);
        Aim(socket);
        const bool connected = socket.Connect(3000);
        EXPECT_EQ(connected, c.works) << socket.LastError();
        // LastError is empty exactly when the connection succeeded.
        EXPECT_EQ(socket.LastError().empty(), c.works) << socket.LastError();
        if (connected) {
            EXPECT_EQ(Exchange(socket, "through the proxy"), "through the proxy");
            // TargetAddress is the numeric form of "localhost", resolved on the client side.
            EXPECT_EQ(socket.TargetAddress(), "127.0.0.1");
        }
    }
}

TEST_F(Socks5, ProxyGivenByNameIsRefused) {
    SocksServer open;
    TClientSocket socket;
    Through(open.port());
    proxy_.ProxyServer = "localhost";
    Aim(socket);
    // The proxy must be given as a numeric address; a host name fails even though it names the
    // same machine.
    EXPECT_FALSE(socket.Connect(3000));
}

// A scripted proxy: the greeting reply, then (when the client goes on) a CONNECT reply sent in pieces,
// with the first tunnel bytes in the same piece as its end: they must reach the client intact.
ScriptedServer::Script ScriptedSocks(std::string greeting, std::vector<std::string> connectReply) {
    // Captures greeting and reply by value, so the script owns its copies for every connection it
    // serves.
    return [=](int fd) {
        char request[512];
        if (recv(fd, request, sizeof request, 0) <= 0) return;
        ScriptedServer::SendAll(fd, greeting);
        // A second greeting byte of 0x02 selects user/password login; the script then reads the
        // login and answers success.
        if (greeting[1] == '\x02') {
            if (recv(fd, request, sizeof request, 0) <= 0) return;
            ScriptedServer::SendAll(fd, std::string("\x01\x00", 2));
        }
        // Goes on only for a 10-byte request, the size of a SOCKS5 CONNECT carrying an IPv4
        // address and a port.
        if (recv(fd, request, sizeof request, 0) != 10) return;
        for (size_t i = 0; i < connectReply.size(); ++i) {
            if (i + 1 < connectReply.size()) {
                ScriptedServer::SendAll(fd, connectReply[i]);
                // The pause makes each piece likely to arrive as its own segment, so the client
                // must keep reading until the reply is complete.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate segments
            } else {
                // "tunnel" travels in the same send as the end of the reply, so a client that
                // over-reads the reply would swallow it.
                ScriptedServer::SendAll(fd, connectReply[i] + "tunnel");
            }
        }
        Silent(fd);
    };
}

TEST_F(Socks5, RepliesAreReadExactlyByAddressType) {
    const std::string head("\x05\x00\x00", 3);
    // Three replies carry an IPv4, a domain-name and an IPv6 bound address, each split at
    // different places; the client must use the address type, and for names the length byte, to
    // find where the reply ends.
    const std::vector<std::vector<std::string>> replies = {
        {head + "\x01", std::string("\x7f\x00", 2), std::string("\x00\x01\x04\x00", 4)},
        {head, "\x03", "\x0b", "example.org", std::string("\x00\x50", 2)},
        {head + "\x04" + std::string(10, '\0'), std::string(6, '\0') + std::string("\x1f\x90", 2)},
    };
    for (const auto& reply : replies) {
        ScriptedServer proxy(ScriptedSocks(std::string("\x05\x00", 2), reply));
        TClientSocket socket;
        Through(proxy.port());
        Aim(socket);
        ASSERT_TRUE(socket.Connect(3000));
        char data[6];
        ASSERT_TRUE(socket.ReceiveExact(data, sizeof data));
        EXPECT_EQ(std::string(data, 6), "tunnel");
    }
}

TEST_F(Socks5, ProxyMayPickEitherMethodOffered) {
    // A success reply with an IPv4 bound address: four header bytes, then four address bytes and
    // two port bytes, all zero.
    const std::vector<std::string> bound = {std::string("\x05\x00\x00\x01", 4), std::string(6, '\0')};
    struct Case {
        std::string method, user;
        bool works;
    } cases[] = {
        {std::string("\x05\x00", 2), "alice", true},   // no login needed though we offered one
        {std::string("\x05\x02", 2), "alice", true},   // the login we offered
        {std::string("\x05\x02", 2), "", false},       // a login we did not offer
        {std::string("\x05\xff", 2), "alice", false},  // nothing acceptable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(static_cast<uint8_t>(c.method[1])));
        ScriptedServer proxy(ScriptedSocks(c.method, bound));
        TClientSocket socket;
        Through(proxy.port(), c.user, "s3cret");
        Aim(socket);
        // Connect fails, and the reason says so, when the proxy picks a method the client did not
        // offer, or rejects all of them.
        ASSERT_EQ(socket.Connect(3000), c.works);
        if (c.works) {
            char data[6];
            ASSERT_TRUE(socket.ReceiveExact(data, sizeof data));
            EXPECT_EQ(std::string(data, 6), "tunnel");
        } else {
            EXPECT_NE(socket.LastError().find("none of the login methods"), std::string::npos)
                << socket.LastError();
        }
    }
}

TEST_F(Socks5, RefusedConnectFails) {
    // A non-zero reply code in the second byte refuses the CONNECT, so Connect must fail.
    ScriptedServer proxy(ScriptedSocks(std::string("\x05\x00", 2), {std::string("\x05\x05\x00\x01", 4)}));
    TClientSocket socket;
    Through(proxy.port());
    Aim(socket);
    EXPECT_FALSE(socket.Connect(3000));
}

// The reason of a failure is kept as a text a user can act on.
TEST(ClientSocket, FailuresKeepTheirReason) {
    // Returns "connected" on success, so a wrong outcome shows up in the comparison message.
    const auto reasonOf = [](TClientSocket& socket, uint32_t connectTimeout) {
        return socket.Connect(connectTimeout) ? std::string("connected") : socket.LastError();
    };
    {
        TClientSocket socket;
        socket.Host = "127.0.0.1";
        socket.Port = test::FreePort();  // nobody listens there
        // The reason names both the host and the port that refused.
        EXPECT_EQ(reasonOf(socket, 3000), "connection refused by 127.0.0.1:" + std::to_string(socket.Port));
    }
    {
        TClientSocket socket;
        socket.Host = "";
        socket.Port = 80;
        // The empty host name appears quoted in the reason.
        EXPECT_EQ(reasonOf(socket, 3000), "cannot resolve the host name \"\"");
    }
    {
        ScriptedServer server(Silent);
        TClientSocket socket;
        socket.Host = "127.0.0.1";
        socket.Port = server.port();
        socket.RecvTimeOut = 150;
        ASSERT_TRUE(socket.Connect(3000));
        // A successful Connect leaves LastError empty; the timeout below then sets it.
        EXPECT_EQ(socket.LastError(), "");
        char c;
        EXPECT_EQ(socket.Receive(&c, 1), -1);
        // The reason quotes the RecvTimeOut value in milliseconds.
        EXPECT_EQ(socket.LastError(), "no data came within 150 ms");
    }
    {
        SocksServer guarded("alice", "s3cret");
        TProxyConnectionInfo proxy;
        proxy.ProxyType = ptSocket5;
        proxy.ProxyServer = "127.0.0.1";
        proxy.ProxyPort = guarded.port();
        proxy.ProxyUsername = "alice";
        proxy.ProxyPassword = "wrong";
        proxy.BasicAuthentication = true;
        TClientSocket socket;
        socket.Host = "127.0.0.1";
        // Port 9 is never reached: the proxy login fails first.
        socket.Port = 9;
        socket.Proxy = &proxy;
        socket.RecvTimeOut = 2000;  // microsocks closes on a wrong password
        EXPECT_EQ(reasonOf(socket, 3000), "the SOCKS5 proxy refused the user name or password");
    }
    {
        TempFolder certs;
        TestCa ca(certs.path());
        NginxServer nginx(&ca);
        TClientSocket socket;
        socket.Host = "localhost";
        socket.Port = nginx.tlsPort();
        socket.Secure = 1;  // the test CA is not trusted here
        // The reason names the host and carries the certificate verification message from the
        // handshake.
        EXPECT_EQ(reasonOf(socket, 5000),
                  "TLS handshake with localhost failed: unable to get local issuer certificate");
    }
}

TEST(ClientSocket, TlsWriteToAResetConnectionFailsInsteadOfEndingTheProcess) {
    TempFolder certs;
    TestCa ca(certs.path());
    auto nginx = std::make_unique<NginxServer>(&ca);
    TClientSocket socket;
    socket.Host = "localhost";
    socket.Port = nginx->tlsPort();
    socket.Secure = 1;
    // Trusting the test CA lets the handshake succeed, unlike the failing case in
    // FailuresKeepTheirReason.
    socket.CaFile = ca.caCert.string();
    ASSERT_TRUE(socket.Connect(10000));
    nginx.reset();  // the server is gone: further data is answered with a reset
    const std::string chunk(16384, 'x');
    bool failed = false;
    // Up to 200 chunks of 16 KiB, about 3.2 MB, give the reset time to arrive; the first failed
    // send ends the loop.
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !socket.SendAll(chunk.data(), chunk.size());
    // On POSIX, writing to a reset socket can raise SIGPIPE, whose default action ends the
    // process; reaching this check means SendAll reported the failure instead.
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace sorrel
