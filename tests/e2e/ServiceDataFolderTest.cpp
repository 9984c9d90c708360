// The real SorrelSrv and its data folder: the services of two data folders run side by side with their
// default pid files, and a fresh folder leaves the stop-with-the-client setting to the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/SystemOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/ServiceControl.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

TEST(ServiceDataFolder, TwoFoldersServicesRunSideBySideWithTheirDefaultPidFiles) {
    test::TempFolder root;
    fs::create_directories(root / "run");
    // Both see the same runtime folder, as two services of one desktop user do.
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + root.File("run")};
    test::WriteServiceSettings(root / "a");
    test::WriteServiceSettings(root / "b");
    test::ServiceProcess a(root / "a", {}, SORREL_SRV, env, false);
    ASSERT_TRUE(a.WaitRunning()) << a.LogText();
    test::ServiceProcess b(root / "b", {}, SORREL_SRV, env, false);
    ASSERT_TRUE(b.WaitRunning()) << b.LogText();
    const std::string program = fs::canonical(SORREL_SRV).string();
    EXPECT_EQ(ServiceOfDataFolder(program, a.DataDir()), a.Pid());
    EXPECT_EQ(ServiceOfDataFolder(program, b.DataDir()), b.Pid());
    // The same folder still takes one service only.
    test::ServiceProcess again(root / "a", {}, SORREL_SRV, env, false);
    int status = 0;
    ASSERT_TRUE(again.WaitExit(std::chrono::seconds(60), status)) << again.LogText();
    EXPECT_NE(again.LogText().find("is in use by another service"), std::string::npos) << again.LogText();
    EXPECT_EQ(ServiceOfDataFolder(program, a.DataDir()), a.Pid());
}

TEST(ServiceDataFolder, AFreshFoldersServiceLeavesTheClientItsDefaultStopSetting) {
    test::TempFolder root;
    test::WriteServiceSettings(root.path());  // ports and folders only
    test::ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    const std::string settings = service.DataDir() + "/Syscfg.ini";
    // The service has saved its settings (the port it bound) by the time it runs.
    EXPECT_TRUE(TIniFile(settings).ValueExists("NormalSet", "WatchClipbord"));
    EXPECT_TRUE(TSystemParam(settings, TSettingsOwner::Client).AutoStopSrv);
}

}  // namespace
}  // namespace sorrel
