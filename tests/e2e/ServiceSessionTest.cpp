// The real SorrelSrv program against the servers stand-in: it obtains a user id, fetches the server
// list, logs in, keeps alive, reports a finished download and logs out when stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/channel/DataModulefrm.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The codes the stand-in received, in the order it logged them.
std::vector<int> receivedCodes(const fs::path& log) {
    std::vector<int> codes;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, peer, code;
        std::getline(fields, kind, '\t');
        std::getline(fields, peer, '\t');
        std::getline(fields, code, '\t');
        if (kind == "RECV" && !code.empty()) codes.push_back(std::stoi(code));
    }
    return codes;
}

bool hasAll(const std::vector<int>& codes, std::initializer_list<int> wanted) {
    const std::set<int> seen(codes.begin(), codes.end());
    for (int c : wanted)
        if (!seen.count(c)) return false;
    return true;
}

TEST(ServiceSession, LogsInKeepsAliveReportsAFinishedDownloadAndLogsOut) {
    test::TempFolder root;
    test::TStandinProcess servers(SORREL_STANDIN_SERVERS,
                                  {"--bind", "127.0.0.1", "--port", "0", "--log", root / "servers.log"});
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "film.bin", 3 * 1024 * 1024 + 17);

    test::WriteServiceSettings(root.path(), {"127.0.0.1", servers.Address, servers.Port});
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    const fs::path log = root.path() / "servers.log";
    // Start-up: user id, list, login; then the keep-alive thread's first round.
    ASSERT_TRUE(test::PollUntil(
        [&] {
            return hasAll(receivedCodes(log), {1, 6, 2, 4});
        },
        20s))
        << service.LogText();
    const std::vector<int> first = receivedCodes(log);
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 3), (std::vector<int>{1, 6, 2}));
    EXPECT_EQ(TIniFile(root / "data/Syscfg.ini").ReadString("NormalSet", "RIP", ""), servers.Address);

    TDM dm(test::ClientConfigFor(service.DataDir()));
    dm.RegisterClient(1);
    test::PollUntil([&] { return dm.GetTaskCount() >= 0; }, 10s);
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/files/film.bin");
    int32_t handle = 0;
    ASSERT_TRUE(dm.AddDownTask(param, false, false, &handle)) << service.LogText();
    // Finished: the traffic, the source address and the segment hashes are reported.
    ASSERT_TRUE(test::PollUntil(
        [&] {
            return hasAll(receivedCodes(log), {30, 26, 33});
        },
        60s))
        << service.LogText();

    dm.StopService();
    int status = 0;
    ASSERT_TRUE(service.WaitExit(10s, status)) << service.LogText();
    EXPECT_TRUE(test::PollUntil([&] { return hasAll(receivedCodes(log), {3}); }, 5s));
}

}  // namespace
}  // namespace sorrel
