// The real SorrelSrv program shares files: a file the client adds (command 218) is hashed by the
// service and reported to the servers stand-in, whose answer marks it reported in UserData.db.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/channel/DataModulefrm.h"
#include "common/DBFileManagerClass.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hex bodies of the share reports the stand-in received.
std::vector<std::string> shareReports(const fs::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, peer, code, length, hex;
        std::getline(fields, kind, '\t');
        std::getline(fields, peer, '\t');
        std::getline(fields, code, '\t');
        std::getline(fields, length, '\t');
        std::getline(fields, hex, '\t');
        if (kind == "RECV" && code == "13") out.push_back(hex);
    }
    return out;
}

TEST(ServiceShare, AFileTheClientSharesIsHashedReportedAndKeptAsReported) {
    test::TempFolder root;
    test::TStandinProcess servers(SORREL_STANDIN_SERVERS,
                                  {"--bind", "127.0.0.1", "--port", "0", "--log", root / "servers.log"});
    test::WriteServiceSettings(root.path(), {"127.0.0.1", servers.Address, servers.Port});
    const std::string shared = root / "down/shared.bin";
    std::ofstream(shared, std::ios::binary) << std::string(300000, 'q');
    TSHA1Digest expected{};
    ASSERT_TRUE(CalcFileSegmentedHash(shared, expected, nullptr, nullptr, true, nullptr));

    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    TDM dm(test::ClientConfigFor(service.DataDir()));
    dm.RegisterClient(1);
    dm.AddShareFile(shared, "", 0);

    const fs::path log = root.path() / "servers.log";
    std::string hex = SHA1DigestToHex(expected);
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(test::PollUntil(
        [&] {
            for (std::string body : shareReports(log)) {
                for (char& c : body)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (body.find(hex) != std::string::npos) return true;
            }
            return false;
        },
        30s))
        << service.LogText();

    // The stand-in's answer is taken on the service's own time: the list is saved when it is, so the
    // saved record is watched rather than read once at the stop.
    TShareFileInfo info;
    const auto savedAsReported = [&] {
        TDBFileServer list(service.DataDir() + "/Data/UserData.db");
        return list.LoadFromFile() && list.FindByPath(shared, &info) >= 0 && info.ShareFileStatus == sfsOK;
    };
    EXPECT_TRUE(test::PollUntil(savedAsReported, 30s)) << int(info.ShareFileStatus) << "\n"
                                                       << service.LogText();
    dm.StopService();
    int status = 0;
    ASSERT_TRUE(service.WaitExit(10s, status)) << service.LogText();
    ASSERT_TRUE(savedAsReported()) << "the stop lost the reported state";
    EXPECT_TRUE(SHA1DigestEqual(info.Hash, expected));
    EXPECT_EQ(info.OwnerCount, 1);
}

}  // namespace
}  // namespace sorrel
