// The iproute2 way of applying the values, run for real inside a network namespace the test makes:
// the address, the default route and a private resolver file; and the state put back after a failure.
#include <gtest/gtest.h>

#include "support/TestEnv.h"
#include "support/TestServers.h"
#include "tests/tools/netsettings/TestNamespace.h"

namespace orrin {
namespace {

const char* kInterface = "本地连接";

class OrrinIproute2 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns.Ready()) GTEST_SKIP() << "no network namespace for the test (" << ns.Reason() << ")";
        resolver = dir.write("resolv.conf", "nameserver 127.0.0.53\n");
    }
    test::TTestNamespace ns{kInterface};
    sorrel::test::TempFolder dir;
    std::string resolver;
};

TEST_F(OrrinIproute2, AppliesAddressRouteAndResolverInsideTheNamespace) {
    TIproute2Backend backend(ns.Runner(), kInterface, resolver);
    // an address set before goes: the interface ends with the one given
    ASSERT_EQ(ns.Runner().Run({"ip", "-4", "address", "add", "10.9.9.9/8", "dev", kInterface}, nullptr), 0);
    const TApplyResult r =
        backend.Apply({"192.168.0.77", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.4.4"});
    ASSERT_TRUE(r.Ok) << r.FailedStep;
    const std::string addresses = ns.Output({"ip", "-4", "-o", "address", "show", "dev", kInterface});
    EXPECT_NE(addresses.find("inet 192.168.0.77/24"), std::string::npos) << addresses;
    EXPECT_EQ(addresses.find("10.9.9.9"), std::string::npos) << addresses;
    const std::string route = ns.Output({"ip", "-4", "route", "show", "default"});
    EXPECT_NE(route.find(std::string("default via 192.168.0.1 dev ") + kInterface + " metric 1"),
              std::string::npos)
        << route;
    EXPECT_EQ(sorrel::test::ReadFile(resolver), "nameserver 1.1.1.1\nnameserver 8.8.4.4\n");
}

TEST_F(OrrinIproute2, AFailedStepIsReportedAndTheInterfaceGetsItsOldAddressesAndRoutesBack) {
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "-4", "address", "add", "10.9.9.9/8", "dev", kInterface},
             {"ip", "-4", "address", "add", "172.20.0.5/16", "brd", "172.20.255.255", "dev", kInterface},
             {"ip", "-4", "route", "add", "default", "via", "10.0.0.1", "dev", kInterface, "metric", "5"},
             {"ip", "-4", "route", "add", "192.0.2.0/24", "via", "172.20.0.1", "dev", kInterface}})
        ASSERT_EQ(ns.Runner().Run(step, nullptr), 0);
    const auto state = [&] {
        return ns.Output({"ip", "-4", "-o", "address", "show", "dev", kInterface}) + "|" +
               ns.Output({"ip", "-4", "route", "show", "dev", kInterface});
    };
    const std::string before = state();

    // the resolver file, replaced last, cannot be written: everything applied before it is undone
    TIproute2Backend unwritable(ns.Runner(), kInterface, dir / "no-folder/resolv.conf");
    TApplyResult r = unwritable.Apply({"192.168.0.78", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.4.4"});
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.FailedStep, dir / "no-folder/resolv.conf");
    EXPECT_TRUE(r.Restored);
    EXPECT_TRUE(r.Changed);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(sorrel::test::ReadFile(resolver), "nameserver 127.0.0.53\n");

    TIproute2Backend missing(ns.Runner(), "nosuchif0", resolver);
    const int runs = ns.Runner().runs;
    r = missing.Apply({"192.168.0.77", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.4.4"});
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(ns.Runner().runs - runs, 1);  // nothing changed when the interface cannot be read
    EXPECT_FALSE(r.Changed);
    EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace orrin
