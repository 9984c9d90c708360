// Installations exchange a file through peers alone: real SorrelSrv processes on 127.0.0.1, 127.0.0.2
// and 127.0.0.3 with the servers stand-in, which tells each the address it runs on as its outside
// address and relays the queries. Holders share a finished file; the downloader knows it only by its
// file link (no server source) and gets it from one holder, from two at once, and from two of which one
// is killed midway. The file's SHA-1, content hash and segment hashes are checked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileUnit.h"
#include "common/SHA1.h"
#include "platform/IniFile.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/StandinProcess.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kSegmentBytes = 256 * 1024;  // the segments of files up to 128 MB

std::string upperHex(const TSHA1Digest& digest) {
    std::string hex = SHA1DigestToHex(digest);
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The SHA-1 of the whole file and of each segment.
struct THashes {
    TSHA1Digest Whole{};
    std::vector<TSHA1Digest> Segments;
    bool operator==(const THashes&) const = default;
};

THashes hashesOf(const fs::path& file) {
    const std::string bytes = test::ReadFile(file);
    THashes h;
    SHA1Buffer(bytes.data(), bytes.size(), h.Whole);
    for (size_t at = 0; at < bytes.size(); at += kSegmentBytes) {
        TSHA1Digest d{};
        SHA1Buffer(bytes.data() + at, std::min<size_t>(kSegmentBytes, bytes.size() - at), d);
        h.Segments.push_back(d);
    }
    return h;
}

std::string lineValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "";
}

struct TInstallation {
    std::string Address;
    uint16_t Port = 0;
    std::unique_ptr<test::ServiceProcess> Process;
};

class PeerExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first installation that logs in is told 127.0.0.1, the next 127.0.0.2 ...: they start in
        // that order, each bound to the address it will be told.
        std::ofstream(root / "servers.ini") << "[server]\nOutsideBase=1\n";
        servers = std::make_unique<test::TStandinProcess>(
            SORREL_STANDIN_SERVERS,
            std::vector<std::string>{"--bind", "127.0.0.1", "--port", "0", "--config", root / "servers.ini",
                                     "--log", root / "servers.log"});
    }

    // A file for the holders and its file link.
    void makeFile(const std::string& name, int64_t size) {
        const fs::path file = root.path() / "source" / name;
        fs::create_directories(file.parent_path());
        test::WritePatternFile(file, uint64_t(size));
        TSHA1Digest hash{};
        ASSERT_TRUE(CalcFileSegmentedHash(file.string(), hash, nullptr, nullptr, true, nullptr));
        files[name] = {file, size, hash};
    }

    // A service on `address` that shares copies of `shared`; it is running and logged in on return.
    TInstallation& start(const std::string& address, const std::vector<std::string>& shared = {},
                         int32_t maxDownKB = 0) {
        const fs::path home = root.path() / address;
        TInstallation& who = installations.emplace_back();
        who.Address = address;
        who.Port = test::WriteServiceSettings(home, {address, servers->Address, servers->Port});
        TIniFile(home / "data/Syscfg.ini").WriteInteger("TransportSet", "MaxDownSpeed", maxDownKB);
        std::vector<fs::path> copies;
        for (const std::string& name : shared) {
            copies.push_back(home / "down" / name);
            fs::copy_file(files[name].Path, copies.back());
        }
        if (!copies.empty()) {
            EXPECT_TRUE(test::SeedShareList((home / "data").string(), copies));
        }
        who.Process = std::make_unique<test::ServiceProcess>(home);
        EXPECT_TRUE(who.Process->WaitRunning()) << who.Process->LogText();
        EXPECT_TRUE(test::PollUntil([&] { return received(address, who.Port, 2, ""); }, 20s))
            << "no login from " << address;
        return who;
    }

    bool received(const std::string& address, uint16_t port, int code, const std::string& hex) {
        return test::StandinReceived(root.path() / "servers.log", address, port, code, hex);
    }

    // Waits until each holder has reported each of its files to the servers. The holders report from a
    // low-priority thread, which a busy machine can starve for long.
    void awaitReports(const std::vector<const TInstallation*>& holders,
                      const std::vector<std::string>& names) {
        for (const TInstallation* h : holders)
            for (const std::string& name : names)
                ASSERT_TRUE(test::PollUntil(
                    [&] { return received(h->Address, h->Port, 13, upperHex(files[name].Hash)); }, 120s))
                    << h->Address << " did not report " << name << "\n"
                    << h->Process->LogText();
    }

    // Adds the file by its link alone; the handle.
    int32_t addByLink(TDM& dm, const std::string& name) {
        const TFile& f = files[name];
        TDownTaskParam param;
        param.MainUrl =
            "sorrel://|file|" + name + "|" + std::to_string(f.Size) + "|" + SHA1DigestToHex(f.Hash) + "|/";
        param.FileName = name;
        param.FileSize = f.Size;
        param.BrenmoorHash = f.Hash;
        int32_t handle = 0;
        EXPECT_TRUE(dm.AddDownTask(param, false, false, &handle));
        EXPECT_GT(handle, 0);
        return handle;
    }

    // Polls the task's sources until it finishes; the addresses of the peers that delivered bytes. With
    // `kill`, that installation is killed once it and another peer have both delivered.
    std::set<std::string> download(TDM& dm, const std::string& name, int32_t handle,
                                   TInstallation* kill = nullptr) {
        std::set<std::string> delivered;
        bool finished = false;
        const std::string zero = FormatFileSizeText(0, 1);
        test::PollUntil(
            [&] {
                for (const TDMEvent& e : dm.TakeEvents())
                    if (e.Kind == TDMEvent::TKind::TaskFinished && fs::path(e.Text).filename() == name)
                        finished = true;
                if (finished) return true;
                const int32_t count = dm.GetSourceCount(uint32_t(handle));
                for (int32_t i = 0; i < count; ++i) {
                    const std::string text = dm.GetSourceInfo(uint32_t(handle), i);
                    const std::string source = lineValue(text, "Source");
                    if (!source.empty() && lineValue(text, "RecvSize") != zero)
                        delivered.insert(source.substr(0, source.find(':')));
                }
                if (kill && kill->Process && delivered.count(kill->Address) && delivered.size() >= 2) {
                    kill->Process.reset();  // SIGKILL, by its pid
                }
                return false;
            },
            60s);
        EXPECT_TRUE(finished) << name << ": " << dm.GetTaskInfo(uint32_t(handle)) << "\n"
                              << installations.front().Process->LogText();
        return delivered;
    }

    void expectArrivedWhole(const TInstallation& downloader, const std::string& name) {
        const fs::path arrived = root.path() / downloader.Address / "down" / name;
        ASSERT_TRUE(fs::exists(arrived)) << arrived;
        EXPECT_EQ(int64_t(fs::file_size(arrived)), files[name].Size);
        EXPECT_TRUE(hashesOf(arrived) == hashesOf(files[name].Path)) << name;
        TSHA1Digest content{};
        ASSERT_TRUE(CalcFileSegmentedHash(arrived.string(), content, nullptr, nullptr, true, nullptr));
        EXPECT_EQ(content, files[name].Hash);
    }

    struct TFile {
        fs::path Path;
        int64_t Size = 0;
        TSHA1Digest Hash{};
    };

    test::TempFolder root;
    std::unique_ptr<test::TStandinProcess> servers;
    std::map<std::string, TFile> files;
    std::vector<TInstallation> installations;  // reserved: start() hands out references
};

// One holder, and nothing but peers: the file arrives whole.
TEST_F(PeerExchangeTest, AFileGoesFromOneInstallationToAnotherThroughPeersAlone) {
    installations.reserve(2);
    makeFile("film.bin", 3 * kSegmentBytes + 777);
    TInstallation& downloader = start("127.0.0.1");
    TInstallation& holder = start("127.0.0.2", {"film.bin"});
    awaitReports({&holder}, {"film.bin"});
    auto dm = test::ConnectClient(*downloader.Process);
    const int32_t handle = addByLink(*dm, "film.bin");
    const std::set<std::string> delivered = download(*dm, "film.bin", handle);
    expectArrivedWhole(downloader, "film.bin");
    EXPECT_TRUE(delivered.empty() || delivered == std::set<std::string>{"127.0.0.2"});
}

// Two holders serve one download at once; then a second file comes from both while one of them is
// killed midway, and the other finishes it.
TEST_F(PeerExchangeTest, AFileComesFromTwoPeersAtOnceAndSurvivesOneKilledMidway) {
    installations.reserve(3);
    makeFile("one.bin", 8 * kSegmentBytes + 5);
    makeFile("two.bin", 8 * kSegmentBytes + 901);
    // A download limit keeps each transfer long enough to watch both peers deliver.
    TInstallation& downloader = start("127.0.0.1", {}, 512);
    TInstallation& second = start("127.0.0.2", {"one.bin", "two.bin"});
    TInstallation& third = start("127.0.0.3", {"one.bin", "two.bin"});
    awaitReports({&second, &third}, {"one.bin", "two.bin"});
    auto dm = test::ConnectClient(*downloader.Process);

    const std::set<std::string> both = download(*dm, "one.bin", addByLink(*dm, "one.bin"));
    expectArrivedWhole(downloader, "one.bin");
    EXPECT_EQ(both, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));

    download(*dm, "two.bin", addByLink(*dm, "two.bin"), &third);
    EXPECT_FALSE(third.Process) << "the third installation was never seen delivering";
    expectArrivedWhole(downloader, "two.bin");
}

}  // namespace
}  // namespace sorrel
