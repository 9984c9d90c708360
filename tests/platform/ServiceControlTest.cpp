#include "platform/ServiceControl.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ServiceApp.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

class ServiceControlTest : public ::testing::Test {
protected:
    ~ServiceControlTest() override {
        for (const std::string& program : programs)
            for (pid_t pid : FindOwnProcessesOf(program))
                kill(pid, SIGKILL);
    }
    // A copy of the stand-in service under a path with a blank, a quote and a percent sign.
    std::string copyService(const std::string& folder) {
        const fs::path dirPath = dir.path() / folder;
        fs::create_directories(dirPath);
        const std::string program = (dirPath / "SorrelSrv").string();
        fs::copy_file(FAKE_SERVICE, program);
        programs.push_back(program);
        return program;
    }
    TServiceControl control() {
        TServiceControlOptions options;
        options.UnitDir = dir / "units";
        options.RuntimeDir = dir.path().string();
        options.Manager = TServiceControlOptions::Mode::Detached;
        return TServiceControl(options);
    }
    bool gone(const std::string& program) {
        return test::PollUntil([&] { return FindOwnProcessesOf(program).empty(); });
    }

    test::TempFolder dir;
    std::vector<std::string> programs;
};

TEST_F(ServiceControlTest, InstallKeepsAnyPathAndRefusesControlCharacters) {
    TServiceControl c = control();
    EXPECT_EQ(c.QueryState(), ssNotInstalled);
    for (const std::string& path :
         {std::string("/opt/a b/\"q\"/back\\slash/100%/SorrelSrv"), std::string("/x")}) {
        ASSERT_TRUE(c.Install(path));
        EXPECT_EQ(c.InstalledProgram(), path);
    }
    EXPECT_FALSE(c.Install("/opt/new\nline/SorrelSrv"));
    EXPECT_FALSE(c.Install("/opt/del\x7f/SorrelSrv"));
    EXPECT_FALSE(c.Install("relative/SorrelSrv"));
    EXPECT_EQ(c.InstalledProgram(), "/x");
    EXPECT_TRUE(c.Uninstall());
    EXPECT_FALSE(c.IsInstalled());
    EXPECT_TRUE(c.Stop());  // not installed: nothing to stop
    EXPECT_FALSE(c.Start());
}

TEST_F(ServiceControlTest, TheUnitCarriesTheDataFolderTheClientUses) {
    TServiceControl c = control();
    const auto unitText = [&] {
        std::ifstream in(c.UnitFile());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    {
        test::ScopedEnv data("SORREL_DATA_DIR", "/home/u/my \"data\" 100%");
        ASSERT_TRUE(c.Install("/opt/SorrelSrv"));
        EXPECT_NE(unitText().find("\nEnvironment=\"SORREL_DATA_DIR=/home/u/my \\\"data\\\" 100%%\"\n"),
                  std::string::npos)
            << unitText();
        EXPECT_EQ(c.InstalledProgram(), "/opt/SorrelSrv");
    }
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "/home/new\nline"}) {
        test::ScopedEnv data("SORREL_DATA_DIR", unusable);
        ASSERT_TRUE(c.Install("/opt/SorrelSrv"));
        EXPECT_EQ(unitText().find("Environment="), std::string::npos) << unitText();
    }
}

TEST_F(ServiceControlTest, StartsDetachedOnceAndStopsByItsPid) {
    const std::string program = copyService("with \"blank\" 100%");
    TServiceControl c = control();
    ASSERT_TRUE(c.Install(program));
    EXPECT_EQ(c.QueryState(), ssStopped);
    ASSERT_TRUE(c.Start());
    EXPECT_EQ(c.QueryState(), ssRunning);
    const pid_t pid = c.RunningPid();
    ASSERT_GT(pid, 0);
    std::ifstream pidFile(c.PidFile());
    pid_t recorded = 0;
    pidFile >> recorded;
    EXPECT_EQ(recorded, pid);
    struct stat info {};
    ASSERT_EQ(stat(c.PidFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Not this process's child: it runs in a session of its own.
    EXPECT_NE(getsid(pid), getsid(0));

    EXPECT_TRUE(c.Start());  // already running
    EXPECT_EQ(FindOwnProcessesOf(program).size(), 1u);
    EXPECT_TRUE(c.Stop());
    EXPECT_TRUE(gone(program));
    EXPECT_EQ(c.QueryState(), ssStopped);
    EXPECT_FALSE(c.Stop());  // installed but not running: nothing took the request
}

TEST_F(ServiceControlTest, EndingTheServiceTouchesOnlyItsDataFoldersProgramAndEscalates) {
    const std::string installed = copyService("installed");
    const std::string other = copyService("other");
    const std::string own = (dir / "own").string(), elsewhere = (dir / "elsewhere").string();
    fs::create_directories(own);
    fs::create_directories(elsewhere);
    // Every copy ignores SIGTERM: the service of the client's folder must be ended by SIGKILL after its
    // grace. Beside it run the same program on another data folder, and another program.
    test::ScopedEnv stubborn("FAKE_SERVICE_IGNORE_TERM", "1");
    const auto spawnOn = [](const std::string& program, const std::string& folder) {
        test::ScopedEnv lock("FAKE_SERVICE_LOCK", ServiceFolderLockFile(folder));
        return SpawnDetached({program});
    };
    const pid_t mine = spawnOn(installed, own);
    const pid_t sameProgram = spawnOn(installed, elsewhere);
    const pid_t otherProgram = SpawnDetached({other});
    ASSERT_GT(mine, 0);
    ASSERT_GT(sameProgram, 0);
    ASSERT_GT(otherProgram, 0);
    EXPECT_TRUE(IsProcessRunning(installed));
    EXPECT_TRUE(IsProcessRunning("SORRELSRV"));  // by file name, ignoring case
    ASSERT_TRUE(test::PollUntil([&] { return ServiceOfDataFolder(installed, own) == mine; }));
    ASSERT_TRUE(test::PollUntil([&] { return ServiceOfDataFolder(installed, elsewhere) == sameProgram; }));
    EXPECT_EQ(ServiceOfDataFolder(other, own), 0);  // the folder's lock is held by another program

    // It ignores SIGTERM: gone means the SIGKILL after the grace reached it.
    EXPECT_TRUE(EndServiceOf(installed, own, 100, 200));
    EXPECT_EQ(FindOwnProcessesOf(installed), std::vector<pid_t>{sameProgram});
    EXPECT_EQ(FindOwnProcessesOf(other), std::vector<pid_t>{otherProgram});
    EXPECT_TRUE(EndServiceOf(installed, own, 0, 0));  // none left: at once
    EXPECT_EQ(FindOwnProcessesOf(installed), std::vector<pid_t>{sameProgram});
}

// A client asking whether a folder's service runs takes the folder's lock for a moment; a service
// starting just then must still take it, and a second one must not while the first holds it.
TEST_F(ServiceControlTest, AskingAboutAFoldersServiceNeverKeepsItFromStarting) {
    const std::string lock = ServiceFolderLockFile(dir.path().string());
    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done)
            ReadLockedPidFile(lock);
    });
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        TPidFile service;
        std::string error;
        if (!service.Acquire(lock, error)) {
            ++refused;
            continue;
        }
        TPidFile second;
        EXPECT_FALSE(second.Acquire(lock, error));
        EXPECT_NE(error.find("already running (process " + std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << error;
    }
    done = true;
    asker.join();
    EXPECT_EQ(refused, 0);
}

TEST_F(ServiceControlTest, ProgramsGetTheirArgumentsUntouchedAndAreBounded) {
    const std::string tricky = "a \"quoted\" 'arg'\nwith $HOME; rm -rf x";
    std::string out;
    EXPECT_EQ(RunProgram({"printf", "%s", tricky}, 5000, &out), 0);
    EXPECT_EQ(out, tricky);
    EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}, 5000), 3);
    EXPECT_EQ(RunProgram({"/nonexistent/program"}, 5000), 127);
    EXPECT_EQ(SpawnDetached({"/nonexistent/program"}), -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgram({"sleep", "10"}, 200), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace sorrel
