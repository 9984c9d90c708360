// SOAP exchanges with a scripted gateway on loopback that answers the way real gateways rarely do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/UniqueFd.h"
#include "support/ScopedThreads.h"
#include "support/TestServers.h"
#include "upnp/Discovery.h"
#include "upnp/HttpExchange.h"
#include "upnp/ScriptedGateway.h"
#include "upnp/SoapActions.h"

namespace sorrel::upnp {
namespace {

using test::ScriptedGateway;
using test::ScriptedServer;
using test::SoapRequest;
using Clock = std::chrono::steady_clock;

// The argument part of a GetGenericPortMappingEntry answer; the escaped ampersand in the
// description must be read back as "Sorrel_UDP & co".
const std::string kGeneric =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>6661</NewExternalPort><NewProtocol>UDP</NewProtocol>"
    "<NewInternalPort>6662</NewInternalPort><NewInternalClient>10.0.0.2</NewInternalClient>"
    "<NewPortMappingDescription>Sorrel_UDP &amp; co</NewPortMappingDescription>";

// Splits the body into chunks of at most 100 bytes, each led by its size in hex: a 250-byte body
// gives "64", "64" and "32". With finalChunk false the closing zero-size chunk is left off, so the
// body never ends properly.
std::string chunked(const std::string& status, const std::string& body, bool finalChunk = true) {
    std::string out = "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 100) {
        const std::string piece = body.substr(i, 100);
        char size[16];
        snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return finalChunk ? out + "0\r\n\r\n" : out;
}

// Wraps the inner text in a bare SOAP envelope and body.
std::string envelope(const std::string& inner) {
    return "<s:Envelope><s:Body>" + inner + "</s:Body></s:Envelope>";
}

// Device texts naming the control URL directly, so the exchange runs without discovery.
TDeviceTexts gatewayAt(const std::string& controlUrl) {
    TDeviceTexts texts;
    texts.ServiceType = SearchTarget(1);
    texts.ControlURL = controlUrl;
    return texts;
}

// One scripted gateway behaviour and what the exchange must give: the action's result for the
// given action time-out, and whether the mapping values were parsed into the entry.
struct Hostile {
    const char* name;
    ScriptedGateway::Handler handler;
    int32_t timeout;
    int32_t result;
    int32_t lastError;  // expected last error code after the exchange
    bool valuesRead;
};

TEST(UpnpHttpExchange, HostileGateways) {
    // Padded with 12000 spaces to go beyond 10 KB; built once and captured by reference in its
    // case.
    const std::string big =
        ScriptedGateway::Ok("GetGenericPortMappingEntry", kGeneric + std::string(12000, ' '));
    // A failure answer without any error code leaves LastErrorCode at -1; an answer whose body
    // ends by its length or final chunk gives 0 even with the connection still open; a time-out
    // gives UPNP_E_NO_RESPONSE, or 0 without values when a head had arrived.
    const Hostile cases[] = {
        {"plain answer",
         [](auto&, int) { return ScriptedGateway::Ok("GetGenericPortMappingEntry", kGeneric); }, 9000, 0, 0,
         true},
        {"chunked 200", [](auto&, int) { return chunked("200 OK", envelope(kGeneric)); }, 9000, 0, 0, true},
        {"chunked 500 with 718",
         [](auto&, int) {
             // The 718 inside the chunked 500 becomes LastErrorCode, alongside
             // UPNP_E_ACTION_FAILED.
             return chunked("500 Internal Server Error", envelope("<errorCode>718</errorCode>"));
         },
         9000, UPNP_E_ACTION_FAILED, 718, false},
        {"chunked without final chunk",
         [](auto&, int) { return chunked("200 OK", envelope(kGeneric), false); }, 9000, UPNP_E_ACTION_FAILED,
         -1, false},
        {"500 without errorCode", [](auto&, int) { return ScriptedGateway::Answer("500 Error", "<x/>"); },
         9000, UPNP_E_ACTION_FAILED, -1, false},
        {"725", [](auto&, int) { return ScriptedGateway::Fault(725); }, 9000, UPNP_E_ACTION_FAILED, 725,
         false},
        {"Content-Length 0 and kept open",
         [](auto&, int fd) {
             // The answer is complete, with a zero-length body, but the gateway holds the
             // connection open; the exchange must end on the Content-Length, with 0 and no values,
             // long before its 60000 time-out.
             ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
             ScriptedGateway::WaitForClose(fd);
             return std::string();
         },
         60000, 0, 0, false},
        {"chunked and kept open",
         [](auto&, int fd) {
             // The final zero-size chunk must end the body while the socket stays open; here the
             // values are read.
             ScriptedServer::SendAll(fd, chunked("200 OK", envelope(kGeneric)));
             ScriptedGateway::WaitForClose(fd);
             return std::string();
         },
         60000, 0, 0, true},
        {"no Content-Length, then close",
         [](auto&, int) { return "HTTP/1.1 200 OK\r\n\r\n" + envelope(kGeneric); }, 9000, 0, 0, true},
        {"answer over 10 KB", [&](auto&, int) { return big; }, 9000, 0, 0, true},
        {"close without answer", [](auto&, int) { return std::string(); }, 9000, UPNP_E_NO_RESPONSE, 0,
         false},
        {"silent until the time-out",
         [](auto&, int fd) {
             // Holds the connection open with no answer until the client closes it, so only the
             // 300 time-out ends the exchange.
             ScriptedGateway::WaitForClose(fd);
             return std::string();
         },
         300, UPNP_E_NO_RESPONSE, 0, false},
        {"slow: head only within the time-out",
         [](auto&, int fd) {
             // Only 18 of the promised 500 body bytes arrive; the time-out ends the read, the
             // result is still 0, and nothing is taken from the partial body.
             ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<NewExternalPort>7");
             ScriptedGateway::WaitForClose(fd);
             return std::string();
         },
         300, 0, 0, false},
        {"time-out 0 reads nothing",
         [](auto&, int) { return ScriptedGateway::Ok("GetGenericPortMappingEntry"); }, 0, UPNP_E_NO_RESPONSE,
         0, false},
    };
    // Each case gets its own gateway and nat, so requests and error codes never carry over between
    // cases.
    for (const auto& c : cases) {
        ScriptedGateway gateway(c.handler);
        CUpnpNat nat;
        nat.UseGateway(gatewayAt(gateway.ControlUrl()));
        nat.ActionTimeout = c.timeout;
        UPNP_MAPPING_ENTRY entry;
        const auto start = Clock::now();
        // Every case, including those kept open with a 60000 time-out, must end within 5 s.
        EXPECT_EQ(GetGenericPortMappingEntry(nat, 0, entry, TWaitControl{}), c.result) << c.name;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(nat.LastErrorCode, c.lastError) << c.name;
        if (c.valuesRead) {
            EXPECT_EQ(entry.ExternalPort, 6661) << c.name;
            EXPECT_EQ(entry.InternalPort, 6662) << c.name;
            EXPECT_EQ(entry.Protocol, "UDP") << c.name;
            EXPECT_EQ(entry.InternalClient, "10.0.0.2") << c.name;
            EXPECT_EQ(entry.Description, "Sorrel_UDP & co") << c.name;
        }
        if (c.timeout == 0) continue;  // the request went out, but nothing waits for the gateway to read it
        // Each case with a non-zero time-out sends exactly one request, asking for index 0.
        ASSERT_EQ(gateway.Requests().size(), 1u) << c.name;
        EXPECT_EQ(gateway.Requests()[0].Arg("NewPortMappingIndex"), "0") << c.name;
        // The gateway is asked to close after its answer, so none waits on a connection kept alive.
        EXPECT_NE(gateway.Requests()[0].head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    }
}

TEST(UpnpHttpExchange, RequestLineHostAndEscapedValues) {
    // Answers every action with an empty success for the action named in the request.
    ScriptedGateway gateway([](auto& r, int) { return ScriptedGateway::Ok(r.action); });
    CUpnpNat nat;
    // A control URL without a path must be requested as "/".
    nat.UseGateway(gatewayAt("http://127.0.0.1:" + std::to_string(gateway.port())));  // no path
    const std::string longText(20000, 'x');
    // The description begins with characters that need escaping and runs on for 20000 more bytes.
    EXPECT_EQ(AddPortMapping(nat, "10.0.0.2", "", 6661, "UDP", 6661, "<b>&" + longText, TWaitControl{}), 0);
    const auto requests = gateway.Requests("AddPortMapping");
    ASSERT_EQ(requests.size(), 1u);
    // rfind at position 0 only matches when the head begins with this request line and HOST
    // header.
    EXPECT_EQ(requests[0].head.rfind(
                  "POST / HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(gateway.port()) + "\r\n", 0),
              0u);
    EXPECT_EQ(requests[0].Arg("NewPortMappingDescription"), "&lt;b&gt;&amp;" + longText);  // sent whole
    EXPECT_EQ(requests[0].Arg("NewExternalPort"), "6661");
    // NewEnabled and NewLeaseDuration are not parameters of the call; they go out as 1 and 0.
    EXPECT_EQ(requests[0].Arg("NewEnabled"), "1");
    EXPECT_EQ(requests[0].Arg("NewLeaseDuration"), "0");
    EXPECT_EQ(requests[0].Arg("NewRemoteHost"), "");
}

// An empty control URL and a bare path without scheme or host both return UPNP_S_NOTHING_SENT
// without connecting.
TEST(UpnpHttpExchange, NothingSentWithoutAUsableControlUrl) {
    for (const std::string url : {"", "/ctl/IPConn"}) {
        CUpnpNat nat;
        nat.UseGateway(gatewayAt(url));
        EXPECT_EQ(DeletePortMapping(nat, "", 1, "UDP", TWaitControl{}), UPNP_S_NOTHING_SENT) << url;
    }
}

// Each failure gets its own code: a host name in place of a dotted address, a closed port, a bind
// address the machine lacks, and then a closed port again once a local bind address is set.
TEST(UpnpHttpExchange, ConnectAndBindFailures) {
    CUpnpNat nat;
    std::string answer;
    // A name is never turned into an address (it would have become 255.255.255.255).
    EXPECT_EQ(HttpExchange(nat, "localhost", 80, "GET / HTTP/1.1\r\n\r\n", answer, TWaitControl{}),
              UPNP_E_CONNECT_FAILED);
    // A port that is free at this moment, so a connect to it is refused.
    const uint16_t closed = test::FreePort();
    EXPECT_EQ(HttpExchange(nat, "127.0.0.1", closed, "x", answer, TWaitControl{}), UPNP_E_CONNECT_FAILED);
    nat.SetBindAddress("192.0.2.77");  // not an address of this machine
    EXPECT_EQ(HttpExchange(nat, "127.0.0.1", closed, "x", answer, TWaitControl{}), UPNP_E_BIND_FAILED);
    nat.SetBindAddress("127.0.0.1");
    EXPECT_EQ(HttpExchange(nat, "127.0.0.1", closed, "x", answer, TWaitControl{}), UPNP_E_CONNECT_FAILED);
}

// A gateway that silently drops connection attempts: here a listener whose queue is full and that
// accepts nothing, so the system drops further attempts unanswered.
TEST(UpnpHttpExchange, ConnectingIsGivenUpWithinTheActionTimeOut) {
    // A listener on a loopback port the system picks, read back below by getsockname.
    TUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a backlog of 0 and no accept, the three non-blocking connects below fill the queue and
    // none is ever accepted.
    ASSERT_EQ(::listen(listener.Get(), 0), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &length);
    std::vector<TUniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Gives the filler connects time to settle in the queue before the exchange connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CUpnpNat nat;
    // The 500 action time-out, not the system's own connect time-out, has to end the attempt,
    // which the 5 s bound checks.
    nat.ActionTimeout = 500;
    std::string answer;
    const auto start = Clock::now();
    EXPECT_EQ(
        HttpExchange(nat, "127.0.0.1", ntohs(a.sin_port), "GET / HTTP/1.1\r\n\r\n", answer, TWaitControl{}),
        UPNP_E_CONNECT_FAILED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(UpnpHttpExchange, ClearingTheRunningFlagAbandonsAWaitingExchange) {
    std::atomic<bool> running{true};
    std::atomic<bool> asked{false};
    // The gateway marks that the request arrived, then holds the connection without answering.
    ScriptedGateway gateway([&](auto&, int fd) {
        asked = true;
        asked.notify_all();
        ScriptedGateway::WaitForClose(fd);
        return std::string();
    });
    CUpnpNat nat;
    nat.UseGateway(gatewayAt(gateway.ControlUrl()));
    nat.ActionTimeout = 60000;
    // Let go without a stop when the exchange ends before the gateway is asked.
    test::ScopedThreads stopper([&] {
        asked = true;
        asked.notify_all();
    });
    // The stopper clears running only once the gateway has the request, so the exchange is already
    // waiting for an answer when it is abandoned.
    stopper.Start([&] {
        asked.wait(false);
        running = false;
    });
    const auto start = Clock::now();
    // An abandoned exchange returns UPNP_E_FAIL, far inside its 60000 time-out.
    EXPECT_EQ(DeletePortMapping(nat, "", 1, "UDP", TWaitControl{&running, {}}), UPNP_E_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Joins the stopper before running and asked go out of scope.
    stopper.Join();
}

}  // namespace
}  // namespace sorrel::upnp
