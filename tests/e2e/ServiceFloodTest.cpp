// The real SorrelSrv holding tasks under a flood of client commands that start, stop, add and query
// them: the task count is still answered while the flood lasts, and SIGTERM at its end stops the
// service promptly, whatever the flood left queued (bench_command_flood measures memory and times).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/ClientCommandCodes.h"
#include "common/CmdStreamClass.h"
#include "common/DanteServer.h"
#include "common/UDPClientClass.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> command(uint16_t code, uint32_t handle, const std::string& url) {
    std::vector<uint8_t> out(128);
    TCmdStream s;
    s.SetWriteBuffer(out.data(), static_cast<int32_t>(out.size()));
    s.WriteWord(code);
    s.WriteWord(0);
    if (code == CMD_ADD_TASK) {
        for (int i = 0; i < 51; ++i)
            s.WriteByte(0);
        s.WriteString(url);
    } else {
        s.WriteDWord(handle);
        s.WriteDWord(0);
    }
    out.resize(static_cast<size_t>(s.Size()));
    return out;
}

TEST(ServiceFlood, TheServiceStopsPromptlyAfterAFloodOfStartsStopsAndAdds) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    auto dm = test::ConnectClient(service);
    std::vector<uint32_t> handles;
    for (int i = 0; i < 20; ++i) {
        TDownTaskParam param;
        param.MainUrl = "http://127.0.0.1:9/t" + std::to_string(i) + ".bin";
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
        handles.push_back(uint32_t(handle));
    }

    TUDPClient sender;
    sender.UserID = 4242;
    sender.LocalAddresses = [] { return std::vector<uint32_t>{test::LoopbackIP()}; };
    sender.UsedMulIPBind = true;
    sender.SetDefaultPort(test::FreeUdpPort());
    sender.SetActive(true);
    const uint16_t codes[] = {CMD_START_TASK,     CMD_STOP_TASK, CMD_START_ALL_TASKS,
                              CMD_STOP_ALL_TASKS, CMD_ADD_TASK,  CMD_GET_TASK_INFO};
    std::mt19937 random(11);
    for (int i = 0; i < 60000; ++i) {
        const uint16_t code = codes[random() % std::size(codes)];
        const std::vector<uint8_t> body =
            command(code, handles[random() % handles.size()],
                    "http://127.0.0.1:9/f" + std::to_string(random() % 40) + ".bin");
        sender.SendMessage(test::LoopbackIP(), dm->ServicePort(), body.data(),
                           static_cast<int32_t>(body.size()), 1, uint32_t(i + 1), 0);
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);
        if (i % 10000 == 9999) {
            EXPECT_GE(dm->GetTaskCount(), 20) << i;
        }
    }
    sender.SetActive(false);

    const auto stopAt = std::chrono::steady_clock::now();
    service.Signal(SIGTERM);
    int status = 0;
    // Within a second on an idle machine; the ceiling leaves room for a loaded one and a sanitizer build.
    ASSERT_TRUE(service.WaitExit(10s, status)) << "still running 10 s after SIGTERM";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
}

// The desktop client's delete and the re-add it sends right after, through the real service: the add
// never runs first (it would be answered "already listed" and then lose its task to the delete).
TEST(ServiceCommandOrder, ADeleteAndItsReAddSentBackToBackLeaveTheTaskListed) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    auto dm = test::ConnectClient(service);
    auto add = [&] {
        TDownTaskParam param;
        param.MainUrl = "http://127.0.0.1:9/again.bin";
        int32_t handle = 0;
        return dm->AddDownTask(param, false, false, &handle) ? handle : INT32_MIN;
    };
    int32_t handle = add();
    ASSERT_GT(handle, 0);
    for (int round = 0; round < 50; ++round) {
        dm->DeleteTask(uint32_t(handle), true);
        const int32_t again = add();
        ASSERT_GT(again, 0) << "round " << round;
        ASSERT_NE(again, handle) << "round " << round;
        handle = again;
        ASSERT_EQ(dm->GetTaskCount(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace sorrel
