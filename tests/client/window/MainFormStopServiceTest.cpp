// The main window that stops the service with it (AutoStopSrv) ends the service of its own data folder
// only: another data folder's service of the same program, the real SorrelSrv, keeps running.
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/window/MainForm.h"
#include "platform/IniFile.h"
#include "platform/ServiceControl.h"
#include "support/Deadline.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;

TEST(MainFormStopServiceTest, TheClientEndsItsOwnDataFoldersServiceAndLeavesAnotherRunning) {
    test::TempFolder root;
    test::TServiceAndClient own = test::StartServiceAndClient(root.path() / "own");
    ASSERT_EQ(own.Why, "");
    test::WriteServiceSettings(root.path() / "other");
    test::ServiceProcess other(root.path() / "other");
    ASSERT_TRUE(other.WaitRunning()) << other.LogText();
    const std::string program = std::filesystem::canonical(SORREL_SRV).string();
    ASSERT_TRUE(test::PollUntil(
        [&] { return ServiceOfDataFolder(program, own.Dm->DataDir()) == own.Service->Pid(); }));
    ASSERT_TRUE(
        test::PollUntil([&] { return ServiceOfDataFolder(program, other.DataDir()) == other.Pid(); }));

    own.Dm->SystemParam().AutoStopSrv = true;
    {
        TDMClientCommands commands(*own.Dm);
        TSorrelMainForm form(commands, own.Dm->SystemParam(), nullptr);
        form.ServiceProgram = program;
        form.ServiceDataDir = own.Dm->DataDir();
    }
    int status = 0;
    EXPECT_TRUE(own.Service->WaitExit(10s, status));
    // The window's end waits until the service it ends is gone, so the other one would be gone by now too.
    EXPECT_EQ(::kill(other.Pid(), 0), 0);
    int otherStatus = 0;
    EXPECT_EQ(::waitpid(other.Pid(), &otherStatus, WNOHANG), 0) << "the other data folder's service ended";
    EXPECT_EQ(ServiceOfDataFolder(program, other.DataDir()), other.Pid());
}

// Both folders name the same port, which the other folder's service holds; the own service took the next
// one, but the client read the settings before it saved that. The stop command to the port the client
// knows would reach the other service, so the window ends its own service by its pid alone.
TEST(MainFormStopServiceTest, AStopCommandIsNotSentToAnotherFoldersServiceOnTheSamePort) {
    test::TempFolder root;
    const uint16_t port = test::WriteServiceSettings(root.path() / "other");
    test::ServiceProcess other(root.path() / "other");
    ASSERT_TRUE(other.WaitRunning()) << other.LogText();
    test::WriteServiceSettings(root.path() / "own");
    TIniFile settings((root.path() / "own/data/Syscfg.ini").string());
    settings.WriteInteger("NormalSet", "DefaultPort", port);
    test::ServiceProcess own(root.path() / "own");
    ASSERT_TRUE(own.WaitRunning()) << own.LogText();
    ASSERT_NE(settings.ReadInteger("NormalSet", "DefaultPort", 0), port);
    settings.WriteInteger("NormalSet", "DefaultPort", port);
    const std::string program = std::filesystem::canonical(SORREL_SRV).string();
    ASSERT_TRUE(test::PollUntil([&] { return ServiceOfDataFolder(program, own.DataDir()) == own.Pid(); }));
    TDM dm(test::ClientConfigFor(own.DataDir()));
    ASSERT_EQ(dm.BindError(), "");
    ASSERT_EQ(dm.SystemParam().DefaultPort, port);

    dm.SystemParam().AutoStopSrv = true;
    {
        TDMClientCommands commands(dm);
        TSorrelMainForm form(commands, dm.SystemParam(), nullptr);
        form.ServiceProgram = program;
        form.ServiceDataDir = own.DataDir();
    }
    int status = 0;
    EXPECT_TRUE(own.WaitExit(10s, status));
    // A stop command sent to the port would have ended the other service within this time.
    std::this_thread::sleep_for(2s);
    int otherStatus = 0;
    EXPECT_EQ(::waitpid(other.Pid(), &otherStatus, WNOHANG), 0) << "the other data folder's service ended";
    EXPECT_EQ(ServiceOfDataFolder(program, other.DataDir()), other.Pid());
}

}  // namespace
}  // namespace sorrel
