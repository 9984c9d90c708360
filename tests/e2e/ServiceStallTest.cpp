// Slow work never holds up the commands: the real SorrelSrv stops a task whose data file takes seconds to
// sync (a slow disk made with the service's slow-sync seam) or whose address lookup hangs (a name server
// that never answers), and the next task-count request is answered at once all the same. Killed right
// after such a stop, the service leaves an index that claims only data that is in the file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/channel/DataModulefrm.h"
#include "common/ClientCommandCodes.h"
#include "common/RawUdp.h"
#include "common/TaskIndexFile.h"
#include "platform/IniFile.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

// The answer bound: half the shortest stall it tells apart (the two-second sync; a hanging lookup holds
// for good), so a command held by one waits well past it, while a machine loaded with other work (one
// answer took 201 ms with every core busy) stays far below.
constexpr auto kPrompt = 1000ms;

// Asks the service for its task count as one raw request and times the answer; nullopt when none
// came within two seconds.
class TaskCountProbe {
public:
    explicit TaskCountProbe(uint16_t servicePort) : port_(servicePort) {}
    std::optional<std::chrono::milliseconds> Ask() {
        const test::Bytes body{uint8_t(CMD_GET_TASK_COUNT & 0xFF), uint8_t(CMD_GET_TASK_COUNT >> 8), 0, 0};
        const uint32_t seq = ++sequence_;
        const auto start = std::chrono::steady_clock::now();
        socket_.SendTo(htonl(INADDR_LOOPBACK), port_, test::Frame({1, 1, 4242, seq, 1, 0, body}));
        for (;;) {
            const auto waited = std::chrono::steady_clock::now() - start;
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(2s - waited).count());
            if (left <= 0) return std::nullopt;
            auto answer = socket_.Receive(left);
            if (!answer) return std::nullopt;
            auto frame = test::Unframe(answer->data);
            if (frame && frame->sequence == seq)
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
        }
    }
    // The slowest of the answers asked for during `span`, one every 20 ms; 2 s for a missing one.
    std::chrono::milliseconds SlowestDuring(std::chrono::milliseconds span) {
        std::chrono::milliseconds slowest{0};
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            slowest = std::max(slowest, Ask().value_or(2000ms));
            std::this_thread::sleep_for(20ms);
        }
        return slowest;
    }

private:
    uint16_t port_;
    uint32_t sequence_ = 1000;
    test::RawUdp socket_;
};

// The environment of a service with the slow-sync seam armed by `slowFile` (no file: syncs are as fast
// as the disk).
std::vector<std::string> slowSyncBy(const fs::path& slowFile) {
    return {"SORREL_SLOW_SYNC_FILE=" + slowFile.string()};
}

// Blocks the index claims whose bytes in the data file are not the source's (none when consistent);
// -1 when the index or the data file cannot be read. The index an add saved (its header alone, kept
// until the first save with blocks in) claims none.
int64_t claimedButWrong(const fs::path& index, const fs::path& data) {
    std::ifstream in(index, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() == size_t(kTaskIndexHeaderSize)) return 0;
    TTaskIndex decoded;
    TFileLayout layout;
    if (bytes.empty() || !DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), decoded, layout)) return -1;
    std::ifstream file(data, std::ios::binary);
    if (!file) return -1;
    int64_t wrong = 0;
    std::string block(size_t(kBlockSize), '\0');
    for (int64_t b = 0; b < layout.Blocks; ++b) {
        if (((decoded.BlockBitmap[size_t(b / 8)] >> (b % 8)) & 1) == 0) continue;
        const int64_t at = b * kBlockSize;
        const size_t length = size_t(std::min<int64_t>(kBlockSize, layout.FileSize - at));
        file.seekg(at);
        file.read(block.data(), std::streamsize(length));
        if (file.gcount() != std::streamsize(length) ||
            block.compare(0, length, test::PatternSlice(uint64_t(at), length)) != 0)
            ++wrong;
    }
    return wrong;
}

// A stop whose data sync takes two seconds: the commands after it are answered at once; a kill -9 while
// that sync runs leaves the index and the data consistent, and the task finishes whole after a restart.
TEST(ServiceStall, AStopWithASlowDataSyncHoldsUpNoCommandAndAKillAfterItLosesNothing) {
    test::NginxServer nginx;
    constexpr uint64_t kSize = 128ull * 1024 * 1024;
    test::WritePatternFile(nginx.www() / "big.bin", kSize);
    TempFolder root;
    const uint16_t port = test::WriteServiceSettings(root.path());
    const fs::path slow = root.path() / "slow-sync";
    const fs::path index = root.path() / "down/big.bin.sdd";
    const fs::path data = root.path() / "down/_tmp_big.bin";
    {
        auto started = test::StartConnected(root.path(), slowSyncBy(slow));
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        auto& service = started.Service;
        auto& dm = started.Dm;
        TDownTaskParam param;
        param.MainUrl = nginx.Url("/slow/big.bin");
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
        // Several megabytes in that no save has synced yet.
        ASSERT_TRUE(test::PollUntil(
            [&] {
                return fs::exists(data) &&
                       test::TaskTextValue(dm->GetTaskInfo(uint32_t(handle)), "DownStatus") == "下载";
            },
            60s))
            << dm->GetTaskInfo(uint32_t(handle));
        std::this_thread::sleep_for(2s);
        TaskCountProbe probe(port);
        ASSERT_TRUE(probe.Ask());
        test::WriteFile(slow, "2000");
        dm->StopTask(uint32_t(handle));
        // The stop is under way (its sync sleeping) while these are asked.
        std::this_thread::sleep_for(100ms);
        EXPECT_LT(probe.SlowestDuring(1s), kPrompt);
        EXPECT_EQ(test::TaskTextValue(dm->GetTaskInfo(uint32_t(handle)), "DownStatus"), "停止");
        service->Signal(SIGKILL);
        int status = 0;
        ASSERT_TRUE(service->WaitExit(10s, status));
    }
    fs::remove(slow);
    // Whichever index the kill left (the last periodic one, or the stop's), it claims only true data.
    ASSERT_TRUE(fs::exists(index));
    EXPECT_EQ(claimedButWrong(index, data), 0);
    auto started = test::StartConnected(root.path(), slowSyncBy(slow));
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    auto& dm = started.Dm;
    const std::string destination = (root.path() / "down/big.bin").string();
    ASSERT_TRUE(test::PollUntil(
        [&] {
            if (dm->GetTaskCount() == 1 &&
                test::TaskTextValue(dm->GetTaskInfoByIndex(0), "DownStatus") == "停止")
                dm->StartAllTasks();
            return fs::exists(destination);
        },
        120s))
        << dm->GetTaskInfoByIndex(0);
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "big.bin"));
}

// A stop while the task's address lookup hangs on a name server that never answers: answered at once.
TEST(ServiceStall, AStopDuringAHangingNameLookupHoldsUpNoCommand) {
    test::SilentDnsServer dns;
    TempFolder root;
    const uint16_t port = test::WriteServiceSettings(root.path());
    TIniFile((root.path() / "data/Syscfg.ini").string()).WriteString("Service", "NameServers", dns.Servers());
    auto started = test::StartConnected(root.path(), slowSyncBy(root.path() / "no-slow-sync"));
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    auto& dm = started.Dm;
    TaskCountProbe probe(port);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TDownTaskParam param;
        param.MainUrl = "http://files" + std::to_string(round) + ".example.test/f.bin";
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
        // Its resolver is in the lookup by now (the scheduler starts it within a step).
        std::this_thread::sleep_for(300ms);
        dm->StopTask(uint32_t(handle));
        std::this_thread::sleep_for(20ms);
        EXPECT_LT(probe.SlowestDuring(500ms), kPrompt);
        EXPECT_EQ(test::TaskTextValue(dm->GetTaskInfo(uint32_t(handle)), "DownStatus"), "停止");
    }
}

}  // namespace
}  // namespace sorrel
