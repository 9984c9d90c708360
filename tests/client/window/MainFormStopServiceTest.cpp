// The main window that stops the service with it (AutoStopSrv) ends the service of its own data folder
// only: another data folder's service of the same program, the real SorrelSrv, keeps running.
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "client/app/DMClientCommands.h"
#include "client/channel/DataModulefrm.h"
#include "client/window/MainForm.h"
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

}  // namespace
}  // namespace sorrel
