// Gateway discovery against a scripted SSDP responder and description server on loopback: the search
// schedule, the trust rules for answers and addresses, and the failures that must come at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support/Deadline.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"
#include "upnp/Discovery.h"

namespace sorrel::upnp {
namespace {

using Clock = std::chrono::steady_clock;

// Opens a UDP socket bound to the given IPv4 address on a port the system picks, since the port
// field stays zero; a failed bind throws, which ends the test that built the responder.
int udpSocket(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
}

// Answers each search with what the script returns for its target (nothing for an empty text), sent
// from 127.0.0.1 or, when `forged` is set, from 127.0.0.2.
class SsdpResponder {
public:
    using Script = std::function<std::string(const std::string& target)>;
    SsdpResponder(Script script, bool forged = false)
        : script_(std::move(script)),
          fd_(udpSocket("127.0.0.1")),
          forgedFd_(udpSocket("127.0.0.2")),
          forged_(forged) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after every field Serve reads has been set.
        thread_ = std::thread([this] { Serve(); });
    }
    // Setting stop_ makes Serve leave its loop within one 20 ms poll; the join comes before the
    // closes so the thread never receives on or sends from a closed descriptor.
    ~SsdpResponder() {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(forgedFd_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, because Serve appends from its own thread; tests poll
    // this until enough searches have arrived.
    std::vector<std::string> Targets() {
        std::lock_guard lock(lock_);
        return targets_;
    }

private:
    void Serve() {
        char buffer[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A poll time-out or error just rechecks stop_, so 20 ms bounds how long the
            // destructor waits.
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string search(buffer, static_cast<size_t>(n));
            // The target is the text between "\r\nST: " (six characters, hence the +6) and the
            // next line end; for "...\r\nST: urn:a\r\nMX: 2" it is "urn:a".
            const size_t st = search.find("\r\nST: ");
            const std::string target = search.substr(st + 6, search.find("\r\n", st + 6) - st - 6);
            {
                std::lock_guard lock(lock_);
                targets_.push_back(target);
            }
            // The script runs outside the lock, so Targets() never waits on it.
            const std::string answer = script_(target);
            if (!answer.empty())
                sendto(forged_ ? forgedFd_ : fd_, answer.data(), answer.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Script script_;
    int fd_, forgedFd_;
    bool forged_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

// A search answer that echoes the target it was asked for and names the description's location;
// the empty line ends the head.
std::string searchAnswer(const std::string& target, const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target + "\r\nLOCATION: " + location +
           "\r\nSERVER: x\r\n\r\n";
}

// urlBase is inserted verbatim ahead of the device element, so a test can add a URLBase element or
// leave it out; Content-Length is the byte count of the finished body.
std::string describe(const std::string& urlBase, const std::string& serviceType) {
    const std::string body = "<root>" + urlBase +
                             "<device><friendlyName>Scripted</friendlyName><modelName>S1</modelName>" +
                             "<service><serviceType>" + serviceType +
                             "</serviceType><controlURL>/ctl/IPConn</controlURL></service></device></root>";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Options aimed at the responder on loopback, with each round a fifth of the window: 1500 ms gives
// 300 ms rounds and 600 ms gives 120 ms rounds.
TDiscoveryOptions options(uint16_t port, uint32_t windowMs = 1500) {
    TDiscoveryOptions o;
    o.SsdpPort = port;
    o.WindowMs = windowMs;
    o.RoundMs = windowMs / 5;
    o.Target = htonl(INADDR_LOOPBACK);
    return o;
}

// Each connection's request head is kept and counted, then answered with describe() built from the
// current urlBase and serviceType, which tests set before discovery runs.
struct DescriptionServer {
    std::atomic<int> requests{0};
    std::string urlBase;
    std::string serviceType = SearchTarget(1);
    std::string head;
    test::ScriptedServer server{[this](int fd) {
        head = test::ScriptedServer::ReadHead(fd);
        ++requests;
        test::ScriptedServer::SendAll(fd, describe(urlBase, serviceType));
    }};
    // The host is a parameter so a case can name an address other than the responder's while
    // keeping the server's real port.
    std::string Url(const std::string& host, const std::string& path = "/rootDesc.xml") const {
        return "http://" + host + ":" + std::to_string(server.port()) + path;
    }
};

// A gateway that answers only SearchTarget(1) is found, its description fetched, and its texts
// published through DeviceInfo.
TEST(UpnpDiscovery, FindsTheGatewayAndPublishesItsTexts) {
    DescriptionServer description;
    const std::string location = description.Url("127.0.0.1");
    SsdpResponder responder([&](const std::string& target) {
        return target == SearchTarget(1) ? searchAnswer(target, location) : std::string();
    });
    CUpnpNat nat;
    // Before discovery not even the control URL is published.
    EXPECT_EQ(nat.DeviceInfo(5), nullptr);
    // The 15000 ms window leaves room on a slow machine; only the round that draws the answer
    // matters here.
    ASSERT_TRUE(DiscoverGateway(nat, TWaitControl{}, options(responder.port(), 15000)));
    // The description is fetched with a GET whose HOST header carries the location's host and port
    // and which asks the server to close after answering.
    EXPECT_EQ(description.head,
              "GET /rootDesc.xml HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(description.server.port()) +
                  "\r\nACCEPT-LANGUAGE: en\r\nConnection: close\r\n\r\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(description.server.port()) + "/";
    // Index 1 is empty here; 4 is the base derived from the location as scheme, host and port plus
    // a slash, since the description has no URLBase, and 5 is "/ctl/IPConn" joined to that base;
    // indexes 0 and 8 fall outside and give null.
    EXPECT_STREQ(nat.DeviceInfo(1), "");
    EXPECT_EQ(nat.DeviceInfo(2), SearchTarget(1));
    EXPECT_EQ(nat.DeviceInfo(3), location);
    EXPECT_EQ(nat.DeviceInfo(4), base);
    EXPECT_EQ(nat.DeviceInfo(5), base + "ctl/IPConn");
    EXPECT_STREQ(nat.DeviceInfo(6), "Scripted");
    EXPECT_STREQ(nat.DeviceInfo(7), "S1");
    EXPECT_EQ(nat.DeviceInfo(8), nullptr);
    EXPECT_EQ(nat.DeviceInfo(0), nullptr);
    // The round's five searches were all sent before the answer was read; the responder's thread may
    // not have read the last of them yet.
    ASSERT_TRUE(test::PollUntil([&] { return responder.Targets().size() >= 5u; }));
    // The first five searches in the order sent form one round of the schedule.
    const auto targets = responder.Targets();
    const std::string prefix = "urn:schemas-upnp-org:";
    EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 5),
              (std::vector<std::string>{
                  prefix + "service:WANPPPConnection:1", prefix + "service:WANIPConnection:1",
                  prefix + "device:InternetGatewayDevice:1", prefix + "service:WANIPConnection:2",
                  prefix + "device:InternetGatewayDevice:2"}));
}

// A gateway of the second version answers only its own targets and describes only its own service.
TEST(UpnpDiscovery, AVersionTwoGatewayIsFoundAndSpokenToInItsVersion) {
    const std::string prefix = "urn:schemas-upnp-org:";
    // Each version-two target is tried alone, the responder answering it and nothing else.
    for (const std::string& answered :
         {prefix + "device:InternetGatewayDevice:2", prefix + "service:WANIPConnection:2"}) {
        SCOPED_TRACE(answered);
        DescriptionServer description;
        // The description names only the version-two service, so whichever target drew the answer,
        // that service type must be adopted and used.
        description.serviceType = prefix + "service:WANIPConnection:2";
        const std::string location = description.Url("127.0.0.1");
        SsdpResponder responder([&](const std::string& target) {
            return target == answered ? searchAnswer(target, location) : std::string();
        });
        CUpnpNat nat;
        ASSERT_TRUE(DiscoverGateway(nat, TWaitControl{}, options(responder.port(), 15000)));
        EXPECT_EQ(nat.DeviceInfo(2), prefix + "service:WANIPConnection:2");
        EXPECT_EQ(nat.DeviceInfo(5),
                  "http://127.0.0.1:" + std::to_string(description.server.port()) + "/ctl/IPConn");
    }
}

// Each case breaks one trust rule, and discovery must fail with no control URL published.
// descriptionRequests shows where the refusal comes: faults in the answer or its location are
// refused before any fetch, faults inside the description only after one.
TEST(UpnpDiscovery, UntrustedAnswersAndAddressesAreRefused) {
    struct Case {
        const char* name;
        bool forged;
        std::string locationHost;
        std::string locationPath;
        std::string urlBase;
        int descriptionRequests;
    } cases[] = {
        {"answer from another address than searched", true, "127.0.0.1", "/rootDesc.xml", "", 0},
        {"location names another host than the responder", false, "127.0.0.3", "/rootDesc.xml", "", 0},
        {"location with a control character", false, "127.0.0.1",
         "/root\x01"
         "Desc.xml",
         "", 0},
        {"location with a space", false, "127.0.0.1", "/root Desc.xml", "", 0},
        {"control URL on another host", false, "127.0.0.1", "/rootDesc.xml",
         "<URLBase>http://127.0.0.4:80/</URLBase>", 1},
        {"URLBase with a space", false, "127.0.0.1", "/rootDesc.xml",
         "<URLBase>http://127.0.0.1:80/a b/</URLBase>", 1},
    };
    // A fresh server and responder per case keep request counts and targets apart.
    for (const auto& c : cases) {
        DescriptionServer description;
        description.urlBase = c.urlBase;
        const std::string location = description.Url(c.locationHost, c.locationPath);
        // The responder answers every target, so only the case's flaw can make discovery fail.
        SsdpResponder responder([&](const std::string& target) { return searchAnswer(target, location); },
                                c.forged);
        CUpnpNat nat;
        // A 600 ms window keeps each failing case short.
        EXPECT_FALSE(DiscoverGateway(nat, TWaitControl{}, options(responder.port(), 600))) << c.name;
        EXPECT_EQ(nat.DeviceInfo(5), nullptr) << c.name;
        EXPECT_EQ(description.requests, c.descriptionRequests) << c.name;
    }
}

// A responder that never answers receives the whole search schedule for the length of the window.
TEST(UpnpDiscovery, SilentGatewayGetsFiveRoundsOfEverySearch) {
    SsdpResponder responder([](const std::string&) { return std::string(); });
    CUpnpNat nat;
    // A 1500 ms window with 300 ms rounds makes five rounds of kSearchPairs searches each.
    EXPECT_FALSE(DiscoverGateway(nat, TWaitControl{}, options(responder.port(), 1500)));
    // The last round was sent a moment before the window closed: its datagrams may still be unread.
    test::PollUntil([&] { return responder.Targets().size() >= 5u * kSearchPairs; });
    const auto targets = responder.Targets();
    // The poll above is not asserted; this exact count checks both that five rounds arrived and
    // that no sixth was sent.
    ASSERT_EQ(targets.size(), 5u * kSearchPairs);
    // Every round repeats the same order, so search i went to SearchTarget(i % kSearchPairs).
    for (size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(targets[i], SearchTarget(static_cast<int>(i % kSearchPairs)));
}

// Three ways discovery must fail before any search reaches the responder, which the empty target
// list at the end confirms.
TEST(UpnpDiscovery, FailsAtOnceWithoutSending) {
    SsdpResponder responder([](const std::string&) { return std::string(); });
    {
        CUpnpNat nat;
        // The bind fails, so discovery gives up far inside its 15000 ms window.
        nat.SetBindAddress("192.0.2.77");  // not an address of this machine
        const auto start = Clock::now();
        EXPECT_FALSE(DiscoverGateway(nat, TWaitControl{}, options(responder.port(), 15000)));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    {
        // A running flag that is already false stops discovery before it sends anything.
        std::atomic<bool> running{false};
        CUpnpNat nat;
        EXPECT_FALSE(DiscoverGateway(nat, TWaitControl{&running, {}}, options(responder.port(), 15000)));
    }
    {
        // The safety net of test runs refuses a destination outside loopback: nothing could answer.
        test::ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
        // The subnet variable is unset within this block so the surrounding environment cannot
        // affect the case.
        test::ScopedEnv subnets("SORREL_TEST_SUBNETS", nullptr);
        CUpnpNat nat;
        TDiscoveryOptions o = options(responder.port(), 15000);
        in_addr outside{};
        inet_pton(AF_INET, "192.0.2.1", &outside);
        o.Target = outside.s_addr;
        const auto start = Clock::now();
        EXPECT_FALSE(DiscoverGateway(nat, TWaitControl{}, o));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    // None of the three cases produced a search that the responder received.
    EXPECT_TRUE(responder.Targets().empty());
}

}  // namespace
}  // namespace sorrel::upnp
