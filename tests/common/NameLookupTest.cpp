/*
 * Checks IPv4 name lookup against local test name servers set for the whole process. It covers
 * answers, the case of names, literal addresses, the hosts file, time limits, and abandoning a
 * lookup through an eventfd or a stop token. It also checks that a socket connect and a URL probe
 * blocked on a silent name server are freed quickly. ServersScope sets the servers for one test
 * and resets them when the test ends, because the setting is shared by the whole process and would
 * otherwise reach later tests.
 */
#include "common/NameLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/NetUtilsEx.h"
#include "common/ResolveUrlClass.h"
#include "common/SocketClient.h"
#include "platform/UniqueFd.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TStatus = TNameLookup::TStatus;

// Gives the address in network byte order, as inet_pton writes it, so it compares directly with
// Addresses entries. Text that cannot be read leaves the zeroed address.
uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Points every lookup of this process at `servers` for the test's length.
class ServersScope {
public:
    explicit ServersScope(const std::string& servers) { EXPECT_TRUE(SetNameServers(servers)); }
    ~ServersScope() { SetNameServers(""); }
};

TEST(NameLookup, AnswersFromTheNameServerInItsOrder) {
    // The second list holds names the server reports as missing, so gone.sorrel.test gets NotFound
    // and an error text rather than a timeout.
    test::DnsServer dns({{"files.sorrel.test", "127.0.0.7"}, {"two.sorrel.test", "127.0.0.8"}},
                        {"gone.sorrel.test"});
    ServersScope scope(dns.Servers());

    struct Case {
        const char* name;
        TStatus status;
        uint32_t first;
    } cases[] = {
        {"files.sorrel.test", TStatus::Ok, ip("127.0.0.7")},
        {"FILES.sorrel.test", TStatus::Ok, ip("127.0.0.7")},
        {"gone.sorrel.test", TStatus::NotFound, 0},
        {"127.0.0.9", TStatus::Ok, ip("127.0.0.9")},  // no lookup at all
        {"", TStatus::NotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 10000 ms is generous, so only a wrong answer, not a slow one, fails these cases.
        const TNameLookup found = LookupIPv4(c.name, 10000);
        EXPECT_EQ(found.Status, c.status) << found.Error;
        if (c.status == TStatus::Ok) {
            ASSERT_FALSE(found.Addresses.empty());
            EXPECT_EQ(found.Addresses.front(), c.first);
        } else {
            EXPECT_FALSE(found.Error.empty());
        }
    }
    // ResolveHostIp uses the same servers and returns the first address as dotted text.
    EXPECT_EQ(ResolveHostIp("two.sorrel.test"), "127.0.0.8");
}

TEST(NameLookup, LocalhostComesFromTheHostsFileWhateverTheServers) {
    test::SilentDnsServer silent;
    ServersScope scope(silent.Servers());
    // The server never answers, so success here proves that localhost is answered without asking
    // it.
    const TNameLookup found = LookupIPv4("localhost", 10000);
    ASSERT_EQ(found.Status, TStatus::Ok) << found.Error;
    EXPECT_EQ(found.Addresses.front(), ip("127.0.0.1"));
}

TEST(NameLookup, ASilentServerEndsInTimeOrWhenAbandoned) {
    test::SilentDnsServer silent;
    ServersScope scope(silent.Servers());

    auto started = Clock::now();
    TNameLookup found = LookupIPv4("slow.sorrel.test", 300);
    EXPECT_EQ(found.Status, TStatus::TimedOut);
    // A 300 ms limit must end the lookup as TimedOut well within 5 s.
    EXPECT_LT(Clock::now() - started, 5s);

    // Abandoned through a descriptor: the waiting thread is freed long before the lookup would end.
    TUniqueFd wake(eventfd(0, EFD_CLOEXEC));
    auto lookup =
        std::async(std::launch::async, [&] { return LookupIPv4("slow.sorrel.test", 60000, wake.Get()); });
    // Gives the lookup time to start waiting, so the abandon happens mid-wait; the time is
    // measured from the write.
    std::this_thread::sleep_for(100ms);
    started = Clock::now();
    const uint64_t one = 1;
    // An eventfd write must be exactly 8 bytes. It makes the descriptor readable, and the waiting
    // lookup reacts to that.
    ASSERT_EQ(write(wake.Get(), &one, sizeof one), ssize_t(sizeof one));
    ASSERT_EQ(lookup.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(lookup.get().Status, TStatus::Abandoned);
    EXPECT_LT(Clock::now() - started, 5s);

    // Abandoned through a stop token.
    std::stop_source stop;
    auto stopped = std::async(std::launch::async,
                              [&] { return LookupIPv4("slow.sorrel.test", 60000, stop.get_token()); });
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stopped.get().Status, TStatus::Abandoned);
}

TEST(NameLookup, DisconnectFreesAConnectStillLookingUpItsHost) {
    test::SilentDnsServer silent;
    ServersScope scope(silent.Servers());
    TClientSocket socket;
    socket.Host = "slow.sorrel.test";
    socket.Port = 80;
    auto connect = std::async(std::launch::async, [&] { return socket.Connect(60000); });
    std::this_thread::sleep_for(200ms);
    // Disconnect is called from another thread while Connect is still waiting for the name.
    // Connect must return false with an error that says this side closed.
    socket.Disconnect();
    ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(connect.get());
    EXPECT_NE(socket.LastError().find("closed by this side"), std::string::npos) << socket.LastError();
}

// A probe freed at any moment of its start, even before its socket exists, never waits for the name
// server: the stop is seen as the connection is made.
TEST(NameLookup, AProbeFreedAtOnceNeverWaitsForTheNameServer) {
    test::SilentDnsServer silent;
    ServersScope scope(silent.Servers());
    for (int i = 0; i < 40; ++i) {
        auto probe = std::make_unique<TResolveUrl>("", "http://slow.sorrel.test/f.bin");
        probe->Start();
        // The pause cycles from 0 to 700 microseconds, so the reset lands at different moments of
        // Start, including before the socket exists.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 8)));
        const auto started = Clock::now();
        probe.reset();
        EXPECT_LT(Clock::now() - started, 3s) << i;
    }
}

TEST(NameLookup, ServerListsThatCannotBeUnderstoodAreRefused) {
    EXPECT_TRUE(SetNameServers("127.0.0.1:5353,127.0.0.2"));
    EXPECT_EQ(NameServers(), "127.0.0.1:5353,127.0.0.2");
    EXPECT_FALSE(SetNameServers("not a server list"));
    // A refused list leaves the earlier one in place.
    EXPECT_EQ(NameServers(), "127.0.0.1:5353,127.0.0.2");
    EXPECT_TRUE(SetNameServers(""));
}

}  // namespace
}  // namespace sorrel
