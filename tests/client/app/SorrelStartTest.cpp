// The Sorrel program started for real, twice in one user: the second start forwards its link to the
// first and ends; a killed first start leaves nothing that blocks the next; the service comes up with
// the client and, when set so, goes with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ClientRun.h"
#include "client/channel/MainFormMessages.h"
#include "platform/IniFile.h"
#include "platform/ServiceApp.h"
#include "platform/ServiceControl.h"
#include "platform/SingleInstance.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SorrelStartTest : public ::testing::Test {
protected:
    SorrelStartTest() {
        for (const char* sub : {"run", "cfg", "data", "bin", "reg"})
            fs::create_directories(dir.path() / sub);
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        service = dir / "bin/SorrelSrv";
        fs::copy_file(FAKE_SERVICE, service);
        env = {"XDG_RUNTIME_DIR=" + dir.File("run"),
               "XDG_CONFIG_HOME=" + dir.File("cfg"),
               "HOME=" + dir.path().string(),
               "SORREL_DATA_DIR=" + dir.File("data"),
               "SORREL_REGISTRY_DIR=" + dir.File("reg"),
               "SORREL_SERVICE_PROGRAM=" + service,
               "SORREL_SERVICE_DETACHED=1",
               "SORREL_SHM_NAME=" + shmName,
               "SORREL_DEBUG=1",
               "SORREL_LOOPBACK_ONLY=1",
               "QT_QPA_PLATFORM=offscreen"};
    }
    ~SorrelStartTest() override {
        for (pid_t pid : FindOwnProcessesOf(service))
            kill(pid, SIGKILL);
        shm_unlink(shmName.c_str());
    }
    // Ends the first instance the way another program may: close-now over its socket.
    void closeNow() { ASSERT_TRUE(CloseClientNow(dir / "run")); }

    test::TempFolder dir;
    std::string shmName = "/sorrel-test-start-" + std::to_string(getpid());
    std::string service;
    std::vector<std::string> env;
};

TEST_F(SorrelStartTest, SecondStartForwardsItsLinkAndEnds) {
    TClientRun first(env, {});
    ASSERT_TRUE(first.WaitLine("client: ready"));
    // The client brought the service up (installed, started detached).
    EXPECT_EQ(FindOwnProcessesOf(service).size(), 1u);

    const std::string link = "SORREL://File|名 字.bin|1024|0123456789ABCDEF0123456789ABCDEF01234567|";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/m"}, {"http://127.0.0.1/plain.zip"}, {link}}) {
        TClientRun second(env, args);
        EXPECT_EQ(second.Wait(), 0);
        EXPECT_EQ(
            std::count_if(second.lines.begin(), second.lines.end(),
                          [](const std::string& l) { return l.find("client: ready") != std::string::npos; }),
            0);
    }
    // Only the link came through, whole; "/m" and the plain address were not forwarded.
    ASSERT_TRUE(first.WaitLine("client: copy-data"));
    EXPECT_EQ(first.lines.back(), "client: copy-data " + link);
    EXPECT_EQ(FindOwnProcessesOf(service).size(), 1u);  // still the one service

    closeNow();
    EXPECT_EQ(first.Wait(), 0);
}

TEST_F(SorrelStartTest, AKilledFirstStartBlocksNothing) {
    {
        TClientRun first(env, {"-M"});
        ASSERT_TRUE(first.WaitLine("client: ready"));
        first.Kill();
    }
    EXPECT_TRUE(fs::exists(dir / "run/TSorrelMainForm.sock"));
    TClientRun next(env, {});
    ASSERT_TRUE(next.WaitLine("client: ready"));
    TClientRun second(env, {"sorrel://after-crash"});
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(next.WaitLine("client: copy-data sorrel://after-crash"));
    closeNow();
    EXPECT_EQ(next.Wait(), 0);
}

TEST_F(SorrelStartTest, AutoStopEndsOnlyTheInstalledServiceWithTheClient) {
    std::ofstream(dir / "data/Syscfg.ini") << "[NormalSet]\nAutoStopSrv=1\n";
    const std::string other = dir / "bin/OtherCopy";
    fs::copy_file(FAKE_SERVICE, other);
    const pid_t bystander = SpawnDetached({other});
    ASSERT_GT(bystander, 0);
    // The service the client starts holds its data folder's instance lock, as the real one does: the
    // client ends the service of its own data folder only.
    env.push_back("FAKE_SERVICE_LOCK=" + ServiceFolderLockFile(dir.File("data")));

    TClientRun first(env, {"/m"});
    ASSERT_TRUE(first.WaitLine("client: ready"));
    ASSERT_EQ(FindOwnProcessesOf(service).size(), 1u);
    closeNow();
    EXPECT_EQ(first.Wait(30s), 0);
    EXPECT_TRUE(FindOwnProcessesOf(service).empty());
    EXPECT_EQ(FindOwnProcessesOf(other), std::vector<pid_t>{bystander});
    kill(bystander, SIGKILL);
}

TEST_F(SorrelStartTest, TheRealServiceItStartsKeepsAnsweringAndStopsWithIt) {
    fs::remove(service);
    fs::copy_file(SORREL_SRV, service);
    test::WriteServiceSettings(dir.path());
    TIniFile(dir / "data/Syscfg.ini").WriteInteger("NormalSet", "AutoStopSrv", 1);
    env.push_back("SORREL_ALLOW_ROOT=1");

    TClientRun first(env, {});
    ASSERT_TRUE(first.WaitLine("client: ready", 60s));
    ASSERT_TRUE(first.WaitLine("client: session state", 30s)) << [&] {
        std::string text = "service processes: " + std::to_string(FindOwnProcessesOf(service).size()) + "\n";
        for (const std::string& line : first.lines)
            text += line + "\n";
        return text;
    }();
    const std::vector<pid_t> started = FindOwnProcessesOf(service);
    ASSERT_EQ(started.size(), 1u);
    // The window asks for the task count every second; each unanswered ask leaves a line.
    EXPECT_FALSE(first.WaitLine("Get Down Task Count UDP ReplySize has Error", 8s));
    EXPECT_EQ(FindOwnProcessesOf(service), started);

    closeNow();
    EXPECT_EQ(first.Wait(60s), 0);
    EXPECT_TRUE(FindOwnProcessesOf(service).empty());
}

TEST_F(SorrelStartTest, TheSessionsEndSignalClosesQuietly) {
    // Closing would ask (CloseType 1); the session's end asks nothing.
    std::ofstream(dir / "data/Syscfg.ini") << "[NormalSet]\nCloseType=1\nAutoStopSrv=0\n";
    // The hand-off block goes with the client's clean end.
    const fs::path block = "/dev/shm" + shmName;
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        TClientRun run(env, {});
        ASSERT_TRUE(run.WaitLine("client: ready"));
        EXPECT_TRUE(fs::exists(block));
        kill(run.Pid(), number);
        EXPECT_TRUE(run.WaitLine("client: session end (signal " + std::to_string(number) + ")"));
        EXPECT_EQ(run.Wait(), 0) << number;
        EXPECT_FALSE(fs::exists(block)) << number;
    }
}

TEST_F(SorrelStartTest, WithoutAServiceProgramTheStartEndsAndSaysWhy) {
    fs::remove(service);
    TClientRun run(env, {});
    // It says so (the message box waits for a person; the run is ended by the test) before it ever
    // claims the single instance.
    ASSERT_TRUE(run.WaitLine("client: the service cannot be started: " + service));
    EXPECT_FALSE(fs::exists(dir / "run/TSorrelMainForm.sock"));
}

}  // namespace
}  // namespace sorrel
