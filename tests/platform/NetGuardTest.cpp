// The loopback-only safety net and the subnet list that lets a test reach the namespaces it made.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "platform/NetGuard.h"
#include "platform/NetInterfaces.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

// Returns the address as inet_pton stores it, in network byte order, the form DestinationAllowed
// is given.
uint32_t address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(NetGuard, LoopbackOnlyAllowsLoopbackAndTheListedSubnets) {
    struct Case {
        const char* only;
        const char* subnets;
        const char* destination;
        bool allowed;
    } cases[] = {
        {nullptr, nullptr, "192.0.2.1", true},
        {"0", nullptr, "192.0.2.1", true},
        {"1", nullptr, "127.0.0.1", true},
        {"1", nullptr, "127.9.8.7", true},
        {"1", nullptr, "192.0.2.1", false},
        {"1", nullptr, "239.255.255.250", false},
        {"1", "10.213.1.0/24", "10.213.1.1", true},
        {"1", "10.213.1.0/24", "10.213.2.1", false},
        {"1", "10.99.0.0/16,10.213.1.0/24", "10.213.1.200", true},
        {"1", "10.213.1.1/32", "10.213.1.1", true},
        {"1", "10.213.1.1/32", "10.213.1.2", false},
        {"1", "0.0.0.0/0", "192.0.2.1", false},  // a list never opens everything
        {"1", "10.213.1.0", "10.213.1.1", false},
        {"1", "garbage/24,10.213.1.0/x", "10.213.1.1", false},
    };
    for (const auto& c : cases) {
        test::ScopedEnv only("SORREL_LOOPBACK_ONLY", c.only);
        test::ScopedEnv subnets("SORREL_TEST_SUBNETS", c.subnets);
        EXPECT_EQ(DestinationAllowed(address(c.destination)), c.allowed)
            << (c.only ? c.only : "-") << " " << (c.subnets ? c.subnets : "-") << " " << c.destination;
    }
}

TEST(NetInterfaces, DefaultGatewaysInTableOrder) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth9\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth2\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth3\t00000000\t0103A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
    // eth9 is no default route, since its destination is not zero. eth0 is a default route without
    // a gateway, so it counts among the interfaces but not the gateways, and eth2 is dropped from
    // both.
    const auto gateways = DefaultGateways(table);
    ASSERT_EQ(gateways.size(), 2u);  // not the route without a gateway, not the route that is down
    // The gateways come out in the order their rows appear in the table.
    EXPECT_EQ(gateways[0], address("192.168.1.1"));
    EXPECT_EQ(gateways[1], address("192.168.3.1"));
    EXPECT_EQ(DefaultRouteInterfaces(table), (std::vector<std::string>{"eth0", "eth1", "eth3"}));
}

}  // namespace
}  // namespace sorrel
