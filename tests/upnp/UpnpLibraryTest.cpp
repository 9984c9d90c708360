// libUpnp.so as its callers load it: its exported names, and whole jobs against a real gateway
// (miniupnpd) in network namespaces that the test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "support/NetNamespace.h"
#include "support/TestEnv.h"
#include "support/UpnpGateway.h"
#include "upnp/UpnpLibrary.h"

namespace sorrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs nm over the built library and compares the set of defined dynamic names with exactly the
// ten that UpnpLibrary binds, so a lost export fails and so does an extra one; because it is a
// set, order and repeats do not matter.
TEST(UpnpLibrary, ExportsExactlyItsTenFunctions) {
    std::string output;
    ASSERT_EQ(RunCommand({"nm", "-D", "--defined-only", UPNP_LIBRARY}, &output), 0) << output;
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string address, type, name;
    // Each line of this nm output is read as three words (address, symbol type and name), and only
    // the name is kept.
    while (lines >> address >> type >> name)
        names.insert(name);
    const std::set<std::string> expected{"UPNP_AddNatPortMapping", "UPNP_CleanUp",
                                         "UPNP_GetActionTimeout",  "UPNP_GetAllPortMappingInfo",
                                         "UPNP_GetDeviceInfo",     "UPNP_GetPortMappingItem",
                                         "UPNP_RemovePortMapping", "UPNP_SetActionTimeout",
                                         "UPNP_SetBindAddress",    "UPNP_StartUp"};
    EXPECT_EQ(names, expected);
}

// The callbacks of one test, by user data.
struct Callbacks {
    struct Call {
        int32_t kind, result, value;
    };
    std::mutex lock;
    std::condition_variable changed;
    // Keyed by the user value passed to a job; a second callback with the same user value replaces
    // the first.
    std::map<uint32_t, Call> calls;
    // Waits on changed until a callback for user is recorded or limit passes (30 s unless given),
    // and returns false on timeout; the predicate also sees a callback that arrived before the
    // wait began.
    bool Wait(uint32_t user, Call& call, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock l(lock);
        if (!changed.wait_for(l, limit, [&] { return calls.count(user) != 0; })) return false;
        call = calls[user];
        return true;
    }
};
// onJob gets no context except user, so it reaches the running fixture's Callbacks through this
// pointer, which SetUp sets and TearDown clears; every callback is expected to arrive between the
// two.
Callbacks* callbacks = nullptr;

void onJob(int32_t kind, int32_t result, int32_t value, uint32_t user) {
    std::lock_guard l(callbacks->lock);
    callbacks->calls[user] = {kind, result, value};
    callbacks->changed.notify_all();
}

struct UpnpLibraryJobs : ::testing::Test {
    Callbacks recorded;
    void SetUp() override { callbacks = &recorded; }
    void TearDown() override { callbacks = nullptr; }
};

TEST_F(UpnpLibraryJobs, AfterCleanUpAnAddStillStartsAndReportsAFailure) {
    UpnpLibrary upnp(UPNP_LIBRARY);
    // A fresh copy of the library reports 9000 as the action timeout before any set, and 0 is then
    // accepted and read back.
    EXPECT_EQ(upnp.GetActionTimeout(), 9000);
    upnp.SetActionTimeout(0);
    EXPECT_EQ(upnp.GetActionTimeout(), 0);
    // With no discovery yet, field 5 (the control URL in the gateway tests below) is null, and the
    // list has no item 0.
    EXPECT_EQ(upnp.GetDeviceInfo(5), nullptr);
    UPNP_PORT_MAPPING_ITEM out{};
    EXPECT_EQ(upnp.GetPortMappingItem(0, &out), 0);
    upnp.CleanUp();  // the running flag is clear: discovery ends before it sends anything
    UPNP_PORT_MAPPING_ITEM item{6661, 0, 1, nullptr, "Sorrel_UDP", "10.0.0.2"};
    // Returns 1 because the job still starts after cleanup; its failure arrives only through the
    // callback for user 7, with kind 0 as in the gateway test.
    EXPECT_EQ(upnp.AddNatPortMapping(&item, onJob, 7), 1);
    Callbacks::Call call{};
    ASSERT_TRUE(recorded.Wait(7, call));
    EXPECT_EQ(call.kind, 0);
    EXPECT_EQ(call.result, UPNP_E_ADD_NO_GATEWAY);
    // A null item is refused at once with 0 and starts no job.
    EXPECT_EQ(upnp.AddNatPortMapping(nullptr, onJob, 8), 0);
    UPNP_REMOVE_ITEM removal{6661, 1, nullptr};
    EXPECT_EQ(upnp.RemovePortMapping(&removal, onJob, 9), 0);  // discovery failed earlier
    // A listing still starts and reports kind 2 with result -1, while the removal for user 9
    // returned 0 and started nothing.
    EXPECT_EQ(upnp.GetAllPortMappingInfo(onJob, 10), 1);
    ASSERT_TRUE(recorded.Wait(10, call));
    EXPECT_EQ(call.kind, 2);
    EXPECT_EQ(call.result, -1);
    std::lock_guard l(recorded.lock);
    EXPECT_EQ(recorded.calls.count(9), 0u);  // a removal never calls back
}

// Skips the test, saying why, where namespaces cannot be made.
#define REQUIRE_NAMESPACES()                                    \
    do {                                                        \
        std::string why;                                        \
        if (!NetNamespacesAvailable(&why)) GTEST_SKIP() << why; \
    } while (0)

TEST_F(UpnpLibraryJobs, MapsListsAndRemovesOnARealGateway) {
    REQUIRE_NAMESPACES();
    UpnpGatewayLab lab;
    // Both variables are set for the test; the subnet one names the lab's inside network, and the
    // safety-net test below shows that a subnet elsewhere ends discovery before any search reaches
    // the gateway.
    ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    // The library is loaded and driven inside the client namespace, so its sockets use that
    // namespace's network.
    lab.client().RunInside([&] {
        UpnpLibrary upnp(UPNP_LIBRARY);
        // The first job is a removal: it runs discovery on this thread.
        UPNP_REMOVE_ITEM missing{40000, 1, nullptr};
        // The result is not checked because port 40000 is not mapped; the call is made for the
        // discovery it runs, after which the device fields are set.
        upnp.RemovePortMapping(&missing, onJob, 1);
        ASSERT_NE(upnp.GetDeviceInfo(5), nullptr) << lab.Log();
        EXPECT_EQ(upnp.GetDeviceInfo(5), lab.ControlUrl());
        EXPECT_STREQ(upnp.GetDeviceInfo(2), "urn:schemas-upnp-org:service:WANIPConnection:1");
        EXPECT_EQ(upnp.GetDeviceInfo(8), nullptr);

        // Internal port 6661, external 0, protocol 1 (UDP in the upnpc line below), then the
        // description and client address; the brackets in the description test escaping.
        UPNP_PORT_MAPPING_ITEM item{6661, 0, 1, nullptr, "Sorrel_UDP <1>", UpnpGatewayLab::kClientAddress};
        ASSERT_EQ(upnp.AddNatPortMapping(&item, onJob, 2), 1);
        Callbacks::Call call{};
        ASSERT_TRUE(recorded.Wait(2, call));
        EXPECT_EQ(call.kind, 0);
        EXPECT_EQ(call.result, 0) << lab.Log();
        EXPECT_EQ(call.value, 6661);  // external port 0: the internal port

        // The real client tool sees the mapping too.
        std::string listed;
        // upnpc reads the gateway's root description directly and lists each mapping as protocol,
        // external port, client address and internal port.
        RunCommand(lab.client().ExecArgv({"upnpc", "-u", "http://10.213.1.1:5555/rootDesc.xml", "-l"}),
                   &listed);
        EXPECT_NE(listed.find("UDP  6661->10.213.1.2:6661"), std::string::npos) << listed;

        // A listing's callback has kind 2 and the number of mappings as its result;
        // GetPortMappingItem then reads what that listing fetched.
        ASSERT_EQ(upnp.GetAllPortMappingInfo(onJob, 3), 1);
        ASSERT_TRUE(recorded.Wait(3, call));
        EXPECT_EQ(call.kind, 2);
        ASSERT_EQ(call.result, 1);
        UPNP_PORT_MAPPING_ITEM read{};
        ASSERT_EQ(upnp.GetPortMappingItem(0, &read), 1);
        EXPECT_EQ(read.ExternalPort, 6661);
        EXPECT_EQ(read.InternalPort, 6661);
        EXPECT_EQ(read.Protocol, 1);
        EXPECT_STREQ(read.InternalClient, UpnpGatewayLab::kClientAddress);
        EXPECT_STREQ(read.Description, "Sorrel_UDP <1>");  // escaped on the way out, unescaped on the way in
        // Indexes outside the listed range, whether past the end or negative, return 0.
        EXPECT_EQ(upnp.GetPortMappingItem(1, &read), 0);
        EXPECT_EQ(upnp.GetPortMappingItem(-1, &read), 0);

        UPNP_REMOVE_ITEM removal{6661, 1, nullptr};
        // The removal starts (returns 1), and a new listing then counts no mappings.
        EXPECT_EQ(upnp.RemovePortMapping(&removal, onJob, 4), 1);
        ASSERT_EQ(upnp.GetAllPortMappingInfo(onJob, 5), 1);
        ASSERT_TRUE(recorded.Wait(5, call));
        EXPECT_EQ(call.result, 0);
    });
}

TEST_F(UpnpLibraryJobs, BindAddressIsUsedAndAForeignOneFailsAtOnce) {
    REQUIRE_NAMESPACES();
    UpnpGatewayLab lab;
    ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    lab.client().RunInside([&] {
        UpnpLibrary upnp(UPNP_LIBRARY);
        // Binding to the client's own address works: internal 7001 maps to external 7002, which
        // the callback reports as its value.
        upnp.SetBindAddress(UpnpGatewayLab::kClientAddress);
        UPNP_PORT_MAPPING_ITEM item{7001, 7002, 0, nullptr, nullptr, UpnpGatewayLab::kClientAddress};
        ASSERT_EQ(upnp.AddNatPortMapping(&item, onJob, 1), 1);
        Callbacks::Call call{};
        ASSERT_TRUE(recorded.Wait(1, call));
        EXPECT_EQ(call.result, 0) << lab.Log();
        EXPECT_EQ(call.value, 7002);
        UPNP_REMOVE_ITEM removal{7002, 0, nullptr};
        // A null callback is accepted, and the removal still starts.
        EXPECT_EQ(upnp.RemovePortMapping(&removal, nullptr, 0), 1);
    });
    lab.client().RunInside([&] {
        UpnpLibrary upnp(UPNP_LIBRARY);
        // An address the namespace does not have makes the add fail with no gateway, well within 5
        // seconds.
        upnp.SetBindAddress("10.213.1.77");  // not an address of this namespace
        UPNP_PORT_MAPPING_ITEM item{7001, 7001, 0, nullptr, nullptr, UpnpGatewayLab::kClientAddress};
        const auto start = Clock::now();
        ASSERT_EQ(upnp.AddNatPortMapping(&item, onJob, 2), 1);
        Callbacks::Call call{};
        ASSERT_TRUE(recorded.Wait(2, call));
        EXPECT_EQ(call.result, UPNP_E_ADD_NO_GATEWAY);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    });
}

TEST_F(UpnpLibraryJobs, SafetyNetKeepsTrafficInsideTheTestsOwnNamespaces) {
    REQUIRE_NAMESPACES();
    UpnpGatewayLab lab;
    ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    ScopedEnv subnets("SORREL_TEST_SUBNETS", "10.99.0.0/16");  // not the gateway's network
    lab.client().RunInside([&] {
        UpnpLibrary upnp(UPNP_LIBRARY);
        UPNP_PORT_MAPPING_ITEM item{7001, 7001, 1, nullptr, nullptr, UpnpGatewayLab::kClientAddress};
        const auto start = Clock::now();
        ASSERT_EQ(upnp.AddNatPortMapping(&item, onJob, 1), 1);
        Callbacks::Call call{};
        ASSERT_TRUE(recorded.Wait(1, call));
        EXPECT_EQ(call.result, UPNP_E_ADD_NO_GATEWAY);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    });
    // The gateway's log shows no search request, so no discovery traffic reached it from a client
    // limited to another subnet.
    EXPECT_EQ(lab.Log().find("M-SEARCH from"), std::string::npos) << lab.Log();
}

// Debian's own miniupnpd describes itself as a gateway of the second version.
TEST_F(UpnpLibraryJobs, AnIgdVersion2GatewayIsFoundAndMapsAndLists) {
    REQUIRE_NAMESPACES();
    // Built with false, the lab's gateway describes the version-2 connection service, as the
    // service type checked below shows; the rest runs as in the version-1 test.
    UpnpGatewayLab lab(false);
    ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    lab.client().RunInside([&] {
        UpnpLibrary upnp(UPNP_LIBRARY);
        UPNP_REMOVE_ITEM missing{40000, 1, nullptr};
        upnp.RemovePortMapping(&missing, onJob, 1);
        ASSERT_NE(upnp.GetDeviceInfo(5), nullptr) << lab.Log();
        EXPECT_EQ(upnp.GetDeviceInfo(5), lab.ControlUrl());
        EXPECT_STREQ(upnp.GetDeviceInfo(2), "urn:schemas-upnp-org:service:WANIPConnection:2");

        UPNP_PORT_MAPPING_ITEM item{6663, 0, 1, nullptr, "Sorrel_UDP", UpnpGatewayLab::kClientAddress};
        ASSERT_EQ(upnp.AddNatPortMapping(&item, onJob, 2), 1);
        Callbacks::Call call{};
        ASSERT_TRUE(recorded.Wait(2, call));
        EXPECT_EQ(call.result, 0) << lab.Log();
        ASSERT_EQ(upnp.GetAllPortMappingInfo(onJob, 3), 1);
        ASSERT_TRUE(recorded.Wait(3, call));
        EXPECT_EQ(call.result, 1);
        UPNP_PORT_MAPPING_ITEM read{};
        ASSERT_EQ(upnp.GetPortMappingItem(0, &read), 1);
        EXPECT_EQ(read.ExternalPort, 6663);
    });
}

}  // namespace
}  // namespace sorrel::test
