// The Sorrel program with the real SorrelSrv running: the client registers, and the service's answer to
// the registration (its session-state notice, sent to the port the client announced) reaches the
// window. Closing the client with the automatic stop on ends the service by its commands. A registration
// sent before the service listened is made again once it answers.
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ClientRun.h"
#include "client/channel/DataModulefrm.h"
#include "client/channel/MainFormMessages.h"
#include "platform/SingleInstance.h"
#include "support/Deadline.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The client keeps its hand-off block for the next start; the test's own name is removed with the test.
struct TShmName {
    std::string Name;
    ~TShmName() { shm_unlink(Name.c_str()); }
};

TEST(ClientRegistration, TheServicesNoticeReachesTheRegisteredClientAndTheServiceStopsWithIt) {
    test::TempFolder dir;
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    // The client asks the service to end when it closes; nothing is ended by process search, since the
    // service was not installed by this client.
    fs::create_directories(dir.path() / "data");
    std::ofstream(dir / "data/Syscfg.ini") << "[NormalSet]\nAutoStopSrv=1\n";
    test::ServiceProcess service(dir.path());
    const TShmName shm{"/sorrel-test-register-" + std::to_string(getpid())};
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();

    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.File("run"),
                                          "XDG_CONFIG_HOME=" + dir.File("client-config"),
                                          "HOME=" + dir.path().string(),
                                          "SORREL_DATA_DIR=" + service.DataDir(),
                                          "SORREL_REGISTRY_DIR=" + dir.File("client-registry"),
                                          "SORREL_SERVICE_PROGRAM=" SORREL_SRV,
                                          "SORREL_SERVICE_DETACHED=1",
                                          "SORREL_SHM_NAME=" + shm.Name,
                                          "SORREL_ALLOW_ROOT=1",
                                          "SORREL_DEBUG=1",
                                          "SORREL_LOOPBACK_ONLY=1",
                                          "QT_QPA_PLATFORM=offscreen"};
    TClientRun client(env, {});
    ASSERT_TRUE(client.WaitLine("client: ready"));
    // Only a registered client gets the notice: the service learns the client's port from command 200.
    EXPECT_TRUE(client.WaitLine("client: session state", 10s));

    ASSERT_TRUE(CloseClientNow(dir / "run"));
    EXPECT_EQ(client.Wait(30s), 0);
    int status = 0;
    ASSERT_TRUE(service.WaitExit(20s, status)) << service.LogText();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ClientRegistration, ARegistrationSentBeforeTheServiceListenedIsMadeAgainWhenItAnswers) {
    test::TempFolder dir;
    test::WriteServiceSettings(dir.path());
    TDM dm(test::ClientConfigFor(dir / "data"));
    ASSERT_TRUE(dm.BindError().empty()) << dm.BindError();
    std::atomic<int> sessionNotices{0};
    dm.SetEventQueuedHandler([&] {
        for (const TDMEvent& event : dm.TakeEvents())
            if (event.Kind == TDMEvent::TKind::WindowMessage && event.Message == WM_SESSION_STATE)
                ++sessionNotices;
    });
    // Nobody listens yet: the announcement is lost, and so is the first count request.
    dm.RegisterClient(7);
    EXPECT_LT(dm.GetTaskCount(), 0);

    test::ServiceProcess service(dir.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    ASSERT_TRUE(test::PollUntil([&] { return dm.GetTaskCount() >= 0; }, 20s));
    // Only a registered client gets the session state.
    EXPECT_TRUE(test::PollUntil([&] { return sessionNotices.load() > 0; }, 10s)) << service.LogText();
}

}  // namespace
}  // namespace sorrel
