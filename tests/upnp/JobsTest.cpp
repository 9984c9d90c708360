// The add, removal and get-all jobs against a scripted gateway on loopback, and how job threads stop.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "upnp/Discovery.h"
#include "upnp/Jobs.h"
#include "upnp/ScriptedGateway.h"
#include "upnp/UpnpThread.h"

namespace sorrel::upnp {
namespace {

using test::ScriptedGateway;
using test::SoapRequest;
using Clock = std::chrono::steady_clock;

// Points the manager's nat directly at the gateway's control URL, so the jobs need no discovery.
void useGateway(CUpnpNatManager& manager, const std::string& controlUrl) {
    TDeviceTexts texts;
    texts.ServiceType = SearchTarget(1);
    texts.ControlURL = controlUrl;
    manager.Nat.UseGateway(texts);
}

UPNP_MAPPING_ENTRY addEntry(uint16_t internalPort, uint16_t externalPort) {
    UPNP_MAPPING_ENTRY e;
    e.Retry = true;
    e.InternalPort = internalPort;
    e.ExternalPort = externalPort;
    e.Protocol = "UDP";
    e.Description = "Sorrel_UDP";
    e.InternalClient = "10.0.0.2";
    return e;
}

// A gateway that refuses the first `conflicts` adds with 718 and reads mappings back for `client`.
ScriptedGateway::Handler conflicting(int conflicts, std::string client = "10.0.0.2", int refusal = 718) {
    // Held by a shared pointer, so every copy of the returned handler counts the same adds.
    auto adds = std::make_shared<std::atomic<int>>(0);
    return [=](const SoapRequest& r, int) {
        // The first `conflicts` adds get the refusal and later ones succeed: with conflicting(4),
        // adds one to four get 718 and the fifth succeeds.
        if (r.action == "AddPortMapping")
            return ++*adds <= conflicts ? ScriptedGateway::Fault(refusal) : ScriptedGateway::Ok(r.action);
        // The read-back always reports internal port 6662 and the given client, so a test can see
        // values copied from it or a client that does not match.
        if (r.action == "GetSpecificPortMappingEntry")
            return ScriptedGateway::Ok(r.action,
                                       "<NewInternalPort>6662</NewInternalPort><NewInternalClient>" + client +
                                           "</NewInternalClient>");
        // Any other action is refused with 401.
        return ScriptedGateway::Fault(401);
    };
}

TEST(AddMappingJob, ConflictsRetriesAndReadBack) {
    struct Case {
        const char* name;
        ScriptedGateway::Handler handler;
        bool retry;
        uint16_t requested;
        int32_t result;
        size_t adds;
        size_t readBacks;
        int32_t lastError;
    } cases[] = {
        {"accepted at once", conflicting(0), true, 6661, 0, 1, 1, 0},
        {"external port 0 maps the internal port", conflicting(0), true, 0, 0, 1, 1, 0},
        {"four conflicts, the fourth random port accepted", conflicting(4), true, 6661, 0, 5, 1, 718},
        {"five conflicts", conflicting(5), true, 6661, UPNP_E_PORT_CONFLICT, 5, 0, 718},
        {"conflict without retry", conflicting(1), false, 6661, UPNP_E_ACTION_FAILED, 1, 0, 718},
        {"other refusal", conflicting(1, "10.0.0.2", 725), true, 6661, UPNP_E_ACTION_FAILED, 1, 0, 725},
        {"read back names another client", conflicting(0, "10.0.0.9"), true, 6661, UPNP_E_NOT_CONFIRMED, 1, 1,
         0},
    };
    // A 718 with Retry set leads to new random ports, five adds at most; a fifth refusal gives
    // UPNP_E_PORT_CONFLICT without a read-back; 718 without Retry, or another code, fails after
    // one add; LastErrorCode keeps the last refusal even after a later success.
    for (const auto& c : cases) {
        ScriptedGateway gateway(c.handler);
        CUpnpNatManager manager;
        useGateway(manager, gateway.ControlUrl());
        UPNP_MAPPING_ENTRY entry = addEntry(6661, c.requested);
        entry.Retry = c.retry;
        EXPECT_EQ(AddMappingJob(entry, manager, TWaitControl{}), c.result) << c.name;
        const auto adds = gateway.Requests("AddPortMapping");
        const auto readBacks = gateway.Requests("GetSpecificPortMappingEntry");
        ASSERT_EQ(adds.size(), c.adds) << c.name;
        EXPECT_EQ(readBacks.size(), c.readBacks) << c.name;
        EXPECT_EQ(manager.Nat.LastErrorCode, c.lastError) << c.name;
        EXPECT_EQ(adds.front().Arg("NewExternalPort"), "6661") << c.name;  // the first try is the asked port
        EXPECT_EQ(adds.front().Arg("NewInternalPort"), "6661") << c.name;
        EXPECT_EQ(adds.front().Arg("NewProtocol"), "UDP") << c.name;
        EXPECT_EQ(adds.front().Arg("NewInternalClient"), "10.0.0.2") << c.name;
        EXPECT_EQ(adds.front().Arg("NewPortMappingDescription"), "Sorrel_UDP") << c.name;
        // The entry keeps the port of the last attempt: the callback's value.
        EXPECT_EQ(std::to_string(entry.ExternalPort), adds.back().Arg("NewExternalPort")) << c.name;
        // Every add after the first uses a random port from 2049 to 65533.
        for (size_t i = 1; i < adds.size(); ++i) {
            const int port = std::stoi(adds[i].Arg("NewExternalPort"));
            EXPECT_GE(port, 2049) << c.name;
            EXPECT_LE(port, 65533) << c.name;
        }
        // A read-back is expected only after an accepted add; it asks for the port finally used,
        // with an empty remote host.
        if (c.readBacks == 1) {
            EXPECT_EQ(readBacks[0].Arg("NewExternalPort"), adds.back().Arg("NewExternalPort")) << c.name;
            EXPECT_EQ(readBacks[0].Arg("NewRemoteHost"), "") << c.name;
            // The read-back's values are copied into the entry only when the add was confirmed.
            if (c.result == 0) {
                EXPECT_EQ(entry.InternalPort, 6662) << c.name;  // taken from the read-back
            }
        }
    }
}

TEST(GetAllMappingsJob, AsksUpToTheEndOfTheListAndCachesTheMappings) {
    ScriptedGateway gateway([](const SoapRequest& r, int) {
        const int index = std::stoi(r.Arg("NewPortMappingIndex"));
        // Fault 713 marks index 3 as past the end of the list.
        if (index >= 3) return ScriptedGateway::Fault(713);
        // Index 0 says "UDP", 1 says "udp" and 2 says "TCP"; the external port is 7000 plus the
        // index, the internal port 8000 plus it, the description "d" plus it.
        const std::string protocol = index == 1 ? "udp" : index == 0 ? "UDP" : "TCP";
        return ScriptedGateway::Ok(
            r.action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(7000 + index) +
                          "</NewExternalPort><NewProtocol>" + protocol + "</NewProtocol><NewInternalPort>" +
                          std::to_string(8000 + index) +
                          "</NewInternalPort><NewInternalClient>10.0.0.2</NewInternalClient>"
                          "<NewPortMappingDescription>d" +
                          std::to_string(index) + "</NewPortMappingDescription>");
    });
    CUpnpNatManager manager;
    useGateway(manager, gateway.ControlUrl());
    // The job returns the number of mappings it cached.
    EXPECT_EQ(GetAllMappingsJob(manager, TWaitControl{}), 3);
    // Index 3 is answered as past the list: nothing after it is asked.
    EXPECT_EQ(gateway.Requests("GetGenericPortMappingEntry").size(), 4u);
    EXPECT_EQ(manager.MappingCount(), 3);
    UPNP_PORT_MAPPING_ITEM item{};
    ASSERT_TRUE(manager.GetMappingItem(0, &item));
    EXPECT_EQ(item.ExternalPort, 7000);
    EXPECT_EQ(item.InternalPort, 8000);
    // Protocol 1 stands for "UDP".
    EXPECT_EQ(item.Protocol, 1);
    EXPECT_STREQ(item.InternalClient, "10.0.0.2");
    EXPECT_STREQ(item.Description, "d0");
    EXPECT_STREQ(item.RemoteHost, "");
    ASSERT_TRUE(manager.GetMappingItem(1, &item));
    EXPECT_EQ(item.Protocol, 0);  // only "UDP" exactly is UDP
    const UPNP_PORT_MAPPING_ITEM before = item;
    // A negative or too large index and a null item pointer are refused, and the earlier item must
    // be left untouched.
    EXPECT_FALSE(manager.GetMappingItem(-1, &item));
    EXPECT_FALSE(manager.GetMappingItem(3, &item));
    EXPECT_FALSE(manager.GetMappingItem(0, nullptr));
    EXPECT_EQ(item.ExternalPort, before.ExternalPort);
    EXPECT_EQ(item.Description, before.Description);
}

// Only "past the list" ends the listing: an index that fails otherwise is skipped, and a gateway that
// never says so is asked every index.
TEST(GetAllMappingsJob, OtherFailuresSkipAnIndexOnly) {
    for (const bool endsList : {true, false}) {
        SCOPED_TRACE(endsList);
        ScriptedGateway gateway([endsList](const SoapRequest& r, int) {
            const int index = std::stoi(r.Arg("NewPortMappingIndex"));
            // Index 1 fails with 501 both times and is skipped, so indexes 0 and 2 give the two
            // mappings.
            if (index == 1) return ScriptedGateway::Fault(501);
            if (index >= 3) return ScriptedGateway::Fault(endsList ? 713 : 501);
            return ScriptedGateway::Ok(r.action, "<NewExternalPort>" + std::to_string(7000 + index) +
                                                     "</NewExternalPort><NewProtocol>TCP</NewProtocol>");
        });
        CUpnpNatManager manager;
        useGateway(manager, gateway.ControlUrl());
        EXPECT_EQ(GetAllMappingsJob(manager, TWaitControl{}), 2);
        // Without 713 the job asks every index up to its limit: 128 requests, indexes 0 to 127.
        EXPECT_EQ(gateway.Requests("GetGenericPortMappingEntry").size(), endsList ? 4u : 128u);
    }
}

// A discovery that finds nothing is recorded, and later jobs fail at once with their own codes
// instead of searching again.
TEST(UpnpJobs, AFailedDiscoveryIsFinal) {
    ScriptedGateway gateway([](const SoapRequest& r, int) { return ScriptedGateway::Ok(r.action); });
    {
        // The removal that runs discovery itself, on its caller's thread.
        CUpnpNatManager manager;
        // Searches go to a free loopback port where nothing answers, with a 300 ms window of 100
        // ms rounds, so discovery fails after one window.
        manager.Discovery.Target = htonl(INADDR_LOOPBACK);
        manager.Discovery.SsdpPort = test::FreePort();
        manager.Discovery.WindowMs = 300;
        manager.Discovery.RoundMs = 100;
        UPNP_REMOVAL_ENTRY removal{6661, "UDP", "", nullptr, 0};
        // The first removal runs discovery and reports its failure; the second finds it already
        // attempted and reports that there is no control URL.
        EXPECT_EQ(RemoveMappingJob(removal, manager, TWaitControl{}), UPNP_E_DISCOVERY_FAILED);
        EXPECT_EQ(RemoveMappingJob(removal, manager, TWaitControl{}), UPNP_E_NO_CONTROL_URL);
        UPNP_MAPPING_ENTRY entry = addEntry(6661, 6661);
        // Timing starts only after the failed discovery; the add and the listing together must
        // stay below one 300 ms window.
        const auto start = Clock::now();
        EXPECT_EQ(AddMappingJob(entry, manager, TWaitControl{}), UPNP_E_ADD_NO_GATEWAY);
        EXPECT_EQ(GetAllMappingsJob(manager, TWaitControl{}), -1);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));  // no second discovery window
    }
    {
        // With a gateway given directly, a removal sends one DeletePortMapping carrying its port
        // and protocol.
        CUpnpNatManager manager;
        useGateway(manager, gateway.ControlUrl());
        UPNP_REMOVAL_ENTRY removal{6661, "TCP", "", nullptr, 0};
        EXPECT_EQ(RemoveMappingJob(removal, manager, TWaitControl{}), 0);
        const auto deletes = gateway.Requests("DeletePortMapping");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].Arg("NewExternalPort"), "6661");
        EXPECT_EQ(deletes[0].Arg("NewProtocol"), "TCP");
    }
    // Across both blocks only that single delete reached the gateway.
    EXPECT_EQ(gateway.Requests().size(), 1u);
}

// Callbacks of the job-thread tests, by user data.
struct Calls {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, int32_t> results;
    std::function<void(uint32_t)> onCall;
    // Waits up to 10 s for a result under the given user data, rechecking on each notify.
    bool WaitFor(uint32_t user) {
        std::unique_lock l(lock);
        return changed.wait_for(l, std::chrono::seconds(10), [&] { return results.count(user) != 0; });
    }
};
// recordCall is a plain function pointer with no capture, so it reaches the fixture's Calls
// through this global.
Calls* calls = nullptr;

// onCall runs before the lock is taken, so a hook that stops the jobs never holds it; the result
// is then stored by user data and waiters are woken.
void recordCall(int32_t kind, int32_t result, int32_t, uint32_t user) {
    EXPECT_EQ(kind, 0);
    if (calls->onCall) calls->onCall(user);
    std::lock_guard l(calls->lock);
    calls->results[user] = result;
    calls->changed.notify_all();
}

// Each test gets its own manager and a running flag that stays true; SetUp and TearDown set and
// clear the global calls around it.
struct UpnpJobThreads : ::testing::Test {
    Calls recorded;
    std::atomic<bool> running{true};
    CUpnpNatManager manager;
    void SetUp() override { calls = &recorded; }
    void TearDown() override { calls = nullptr; }
    // An add job for port 6661 to 6661 whose callback records its result under `user`.
    std::unique_ptr<CUpnpThread> AddJob(uint32_t user) {
        UPNP_MAPPING_ENTRY e = addEntry(6661, 6661);
        e.Callback = recordCall;
        e.UserData = user;
        return std::make_unique<CUpnpThread>(manager, running, e);
    }
};

TEST_F(UpnpJobThreads, StoppingAJobThatWaitsForAnAnswerCallsNothingBack) {
    std::atomic<bool> asked{false};
    ScriptedGateway gateway([&](const SoapRequest&, int fd) {
        asked = true;
        asked.notify_all();
        ScriptedGateway::WaitForClose(fd);
        return std::string();
    });
    useGateway(manager, gateway.ControlUrl());
    TJobList jobs;
    ASSERT_TRUE(jobs.StartJob(AddJob(1)));
    // Waits until the request is at the gateway, so the job is blocked on the answer when it is
    // stopped.
    asked.wait(false);
    const auto start = Clock::now();
    // Stopping must not wait for the gateway, must leave the list empty and must make no callback.
    jobs.StopAllJobs();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(jobs.Count(), 0u);
    std::lock_guard l(recorded.lock);
    EXPECT_TRUE(recorded.results.empty());
}

TEST_F(UpnpJobThreads, FinishedJobsAreDroppedWhenANewOneStarts) {
    manager.Nat.DiscoveryAttempted = true;  // no gateway: every add ends at once
    TJobList jobs;
    auto first = AddJob(1);
    CUpnpThread* firstJob = first.get();
    ASSERT_TRUE(jobs.StartJob(std::move(first)));
    // The first job's thread is known to have finished before the second starts.
    ASSERT_TRUE(firstJob->WaitFor(10000));
    ASSERT_TRUE(jobs.StartJob(AddJob(2)));
    // Starting the second job dropped the finished first one, leaving only the new one.
    EXPECT_EQ(jobs.Count(), 1u);
    ASSERT_TRUE(recorded.WaitFor(2));
    // The first job had ended with the no-gateway failure.
    EXPECT_EQ(recorded.results[1], UPNP_E_ADD_NO_GATEWAY);
}

TEST_F(UpnpJobThreads, CleanUpFromACallbackDoesNotDeadlock) {
    manager.Nat.DiscoveryAttempted = true;
    TJobList jobs;
    // The callback stops all jobs from the job's own thread, including that job itself.
    recorded.onCall = [&](uint32_t) { jobs.StopAllJobs(); };
    ASSERT_TRUE(jobs.StartJob(AddJob(1)));
    ASSERT_TRUE(recorded.WaitFor(1));
    jobs.StopAllJobs();  // joins the job that stopped the others from its own thread
    EXPECT_EQ(jobs.Count(), 0u);
}

}  // namespace
}  // namespace sorrel::upnp
