// Add, list and remove round trips of libUpnp.so against miniupnpd in network namespaces, side by side
// with upnpc (miniupnpc's client) doing the same actions against the same gateway. Each round runs both,
// alternating which goes first; the report gives the median and the 99th percentile per action.
//
// What each side's time holds: the library's add is AddPortMapping plus its read-back, its list asks all
// 128 indexes, its removal is one DeletePortMapping, all after its one discovery (timed apart); each upnpc
// run is a whole process that reads the device description (-u skips only the SSDP search) and then acts.
// Needs root for the namespaces: "bench_upnp [rounds]".
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/NetNamespace.h"
#include "support/TestEnv.h"
#include "support/UpnpGateway.h"
#include "upnp/UpnpLibrary.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using sorrel::test::UpnpGatewayLab;

struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, int32_t> results;
    int32_t Wait(uint32_t user) {
        std::unique_lock l(lock);
        changed.wait_for(l, std::chrono::seconds(60), [&] { return results.count(user) != 0; });
        return results.count(user) ? results[user] : INT32_MIN;
    }
} reports;

void onJob(int32_t, int32_t result, int32_t, uint32_t user) {
    std::lock_guard l(reports.lock);
    reports.results[user] = result;
    reports.changed.notify_all();
}

// Runs a program from the calling thread (so in its namespace), output discarded; its exit status.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::string why;
    if (!sorrel::test::NetNamespacesAvailable(&why)) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    UpnpGatewayLab lab;
    sorrel::test::ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    sorrel::test::ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    std::map<std::string, std::vector<double>> times;  // "action tool" -> ms
    double discovery = 0;
    int failures = 0;
    const std::string desc = "http://10.213.1.1:5555/rootDesc.xml";
    lab.client().RunInside([&] {
        sorrel::test::UpnpLibrary upnp(UPNP_LIBRARY);
        uint32_t user = 0;
        const auto firstStart = Clock::now();
        UPNP_REMOVE_ITEM none{19999, 1, nullptr};
        upnp.RemovePortMapping(&none, nullptr, 0);  // the first job runs discovery
        discovery = ms(Clock::now() - firstStart);

        auto library = [&] {
            UPNP_PORT_MAPPING_ITEM item{20001, 20001, 1, nullptr, "bench", UpnpGatewayLab::kClientAddress};
            auto t = Clock::now();
            upnp.AddNatPortMapping(&item, onJob, ++user);
            failures += reports.Wait(user) != 0;
            times["add library"].push_back(ms(Clock::now() - t));
            t = Clock::now();
            upnp.GetAllPortMappingInfo(onJob, ++user);
            failures += reports.Wait(user) != 1;
            times["list library"].push_back(ms(Clock::now() - t));
            UPNP_REMOVE_ITEM removal{20001, 1, nullptr};
            t = Clock::now();
            failures += upnp.RemovePortMapping(&removal, nullptr, 0) != 1;
            times["remove library"].push_back(ms(Clock::now() - t));
        };
        auto upnpc = [&] {
            auto t = Clock::now();
            failures += run({"upnpc", "-u", desc, "-a", UpnpGatewayLab::kClientAddress, "20002", "20002",
                             "UDP"}) != 0;
            times["add upnpc"].push_back(ms(Clock::now() - t));
            t = Clock::now();
            failures += run({"upnpc", "-u", desc, "-l"}) != 0;
            times["list upnpc"].push_back(ms(Clock::now() - t));
            t = Clock::now();
            failures += run({"upnpc", "-u", desc, "-d", "20002", "UDP"}) != 0;
            times["remove upnpc"].push_back(ms(Clock::now() - t));
        };
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                library();
                upnpc();
            } else {
                upnpc();
                library();
            }
        }
    });
    std::printf("rounds %d, failures %d, library discovery (first job) %.1f ms\n", rounds, failures,
                discovery);
    std::printf("%-8s %-8s %10s %10s %14s\n", "action", "tool", "median ms", "p99 ms", "median ratio");
    for (const char* action : {"add", "list", "remove"}) {
        const auto& lib = times[std::string(action) + " library"];
        const auto& tool = times[std::string(action) + " upnpc"];
        const double libMedian = percentile(lib, 0.5), toolMedian = percentile(tool, 0.5);
        std::printf("%-8s %-8s %10.2f %10.2f %14s\n", action, "library", libMedian, percentile(lib, 0.99),
                    "");
        std::printf("%-8s %-8s %10.2f %10.2f %13.2fx\n", action, "upnpc", toolMedian, percentile(tool, 0.99),
                    libMedian / toolMedian);
    }
    return failures == 0 ? 0 : 1;
}
