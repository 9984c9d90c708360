/*
 * Tests the client's start-up helpers: spotting command-line switches and forwardable links,
 * detecting data left in the old format without touching it, remembering old files the user left
 * as they were, and starting or stopping the transfer service through TServiceControl in detached
 * mode. The service tests install a fake service program copied into a temporary folder. The last
 * test instead runs the real SorrelSrv for two data folders side by side and checks that each
 * service is found, started and stopped only through its own folder.
 */
#include "client/app/ClientStart.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/legacy/OldDataFiles.h"
#include "support/Deadline.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ClientStart, SwitchesAndForwardedLinks) {
    using Args = std::vector<std::string>;
    // A switch is '-' or '/' followed by exactly that one letter, in either case, at any position;
    // a doubled letter, a bare letter or "--" does not count.
    EXPECT_TRUE(HasSwitch(Args{"-F"}, 'f'));
    EXPECT_TRUE(HasSwitch(Args{"x", "/f"}, 'f'));
    for (const char* s : {"-m", "-M", "/m", "/M"})
        EXPECT_TRUE(HasSwitch(Args{s}, 'm')) << s;
    EXPECT_FALSE(HasSwitch(Args{"-mm", "m", "--m"}, 'm'));
    // Only the first argument is looked at; the scheme matches in any case but must open the
    // argument, so a leading space or another scheme fails.
    EXPECT_TRUE(IsForwardableLink(Args{"SORREL://abc", "x"}));
    EXPECT_FALSE(IsForwardableLink(Args{"/m", "sorrel://abc"}));
    EXPECT_FALSE(IsForwardableLink(Args{" sorrel://abc"}));
    EXPECT_FALSE(IsForwardableLink(Args{"http://127.0.0.1/a"}));
    EXPECT_FALSE(IsForwardableLink(Args{}));
}

TEST(ClientStart, OldDataIsOnlyWhatReadsAsTheOldFormat) {
    test::TempFolder dir;
    fs::create_directories(dir / "Data");
    EXPECT_FALSE(DetectOldData(dir.path().string()).Any());
    const std::string xmlIndex = dir.write("old.sdd", "<?xml version=\"1.0\"?><DownTask/>");
    // The XML declaration marks the old index format; a file of zero bytes does not.
    const std::string binaryIndex = dir.write("new.sdd", std::string(4000, '\0'));
    const std::string pipe = dir / "pipe.sdd";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Each case names the file to write, its content and, by member pointer, the one TOldDataFlags
    // flag that must come out as expected.
    struct Case {
        const char* file;
        std::string content;
        bool TOldDataFlags::*flag;
        bool expected;
    } cases[] = {{"DownTask.lst", "\xEF\xBB\xBF" + xmlIndex + "\r\n" + binaryIndex + "\r\n",
                  &TOldDataFlags::TaskIndex, true},
                 // Only the first line decides.
                 {"DownTask.lst", binaryIndex + "\n" + xmlIndex + "\n", &TOldDataFlags::TaskIndex, false},
                 {"DownTask.lst", dir / "missing.sdd", &TOldDataFlags::TaskIndex, false},
                 // A pipe is never opened (it would block the start).
                 {"DownTask.lst", pipe + "\n", &TOldDataFlags::TaskIndex, false},
                 // The list itself in XML is not a list naming an XML index.
                 {"DownTask.lst", "<?xml version=\"1.0\"?><List/>\nrest", &TOldDataFlags::TaskIndex, false},
                 {"DownTask.lst", "", &TOldDataFlags::TaskIndex, false},
                 {"Data/HisData.db", "SQLite format 3", &TOldDataFlags::History, false},
                 {"Data/HisData.db", "XX", &TOldDataFlags::History, true},
                 {"Data/HisData.db", "S", &TOldDataFlags::History, false},
                 {"Data/UserData.db", "CF\x01", &TOldDataFlags::ShareList, false},
                 {"Data/UserData.db", "<?xml", &TOldDataFlags::ShareList, true}};
    // Each file is removed after its case, so no case's file affects the next.
    for (const Case& c : cases) {
        const std::string path = dir.write(c.file, c.content);
        const auto before = fs::last_write_time(path);
        EXPECT_EQ(DetectOldData(dir.path().string()).*c.flag, c.expected) << c.file << ": " << c.content;
        // Detection must only read: the file's modification time stays as it was.
        EXPECT_EQ(fs::last_write_time(path), before);
        fs::remove(path);
    }
}

TEST(ClientStart, AFileAConversionLeftAsItWasIsNotOfferedAgainUntilItChanges) {
    test::TempFolder dir;
    fs::create_directories(dir / "Data");
    // Cut short, so it still reads as old data that a conversion would not take.
    const std::string his = dir.write("Data/HisData.db", "<UserHis><DownHisFile>");  // cut short
    ASSERT_TRUE(DetectOldData(dir.path().string()).History);
    // Once listed as left alone the file is no longer offered; appending to it changes it, and it
    // is offered again.
    ASSERT_TRUE(AddLeftAlone(TOldDataPaths(dir.path().string()).LeftAloneList, {his}));
    EXPECT_FALSE(DetectOldData(dir.path().string()).Any());
    std::ofstream(his, std::ios::app) << "</DownHisFile></UserHis>";
    EXPECT_TRUE(DetectOldData(dir.path().string()).History);
}

TEST(ClientStart, StoppedServiceIsStartedAndAMissingProgramFails) {
    test::TempFolder dir;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    TServiceControlOptions options;
    options.UnitDir = dir / "units";
    options.Manager = TServiceControlOptions::Mode::Detached;
    TServiceControl control(options);
    // With no program at that path nothing is installed and the call fails.
    EXPECT_FALSE(EnsureTransferServiceRunning(control, dir / "SorrelSrv"));  // nothing to install
    EXPECT_FALSE(control.IsInstalled());

    const std::string program = dir / "SorrelSrv";
    fs::copy_file(FAKE_SERVICE, program);
    // The service program is looked up next to the client's program path.
    EXPECT_EQ(ServiceProgramPath(dir / "Sorrel"), program);
    // Not installed: installed and started.
    ASSERT_TRUE(EnsureTransferServiceRunning(control, program));
    EXPECT_TRUE(IsTransferServiceRunning(control));
    const pid_t first = control.RunningPid();
    // Running: nothing more.
    EXPECT_TRUE(EnsureTransferServiceRunning(control, program));
    EXPECT_EQ(control.RunningPid(), first);
    // Installed but stopped: started again.
    EXPECT_TRUE(StopTransferService(control));
    ASSERT_TRUE(test::PollUntil([&] { return FindOwnProcessesOf(program).empty(); }));
    ASSERT_TRUE(EnsureTransferServiceRunning(control, program));
    const pid_t second = control.RunningPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // Kills the restarted service so nothing outlives the test.
    kill(second, SIGKILL);
}

TEST(ClientStart, AStoppedServicesUnitIsWrittenAnewForTheClientsDataFolder) {
    test::TempFolder dir;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    test::ScopedEnv noDataDir("SORREL_DATA_DIR", nullptr);
    TServiceControlOptions options;
    options.UnitDir = dir / "units";
    options.Manager = TServiceControlOptions::Mode::Detached;
    TServiceControl control(options);
    const std::string program = dir / "SorrelSrv";
    const std::string other = dir / "OtherSrv";
    fs::copy_file(FAKE_SERVICE, program);
    fs::copy_file(FAKE_SERVICE, other);
    ASSERT_TRUE(control.Install(program));

    test::ScopedEnv dataDir("SORREL_DATA_DIR", dir / "data");
    // Installed while no data folder was set, the unit does not match once one is set; starting
    // rewrites it for that folder.
    EXPECT_FALSE(control.IsInstalledAs(program));
    ASSERT_TRUE(EnsureTransferServiceRunning(control, program));
    EXPECT_TRUE(control.IsInstalledAs(program));
    EXPECT_EQ(control.InstalledProgram(), program);
    for (pid_t pid : FindOwnProcessesOf(program))
        kill(pid, SIGKILL);
    ASSERT_TRUE(test::PollUntil([&] { return FindOwnProcessesOf(program).empty(); }));

    // Another program's unit is the user's choice: started as it stands.
    ASSERT_TRUE(control.Install(other));
    test::ScopedEnv otherDataDir("SORREL_DATA_DIR", dir / "data2");
    ASSERT_TRUE(EnsureTransferServiceRunning(control, program));
    // Another program's unit is started unchanged: it still names that program and the earlier
    // data folder, so it does not match the current one.
    EXPECT_EQ(control.InstalledProgram(), other);
    EXPECT_FALSE(control.IsInstalledAs(other));
    for (pid_t pid : FindOwnProcessesOf(other))
        kill(pid, SIGKILL);
}

// Another data folder's service of the same program runs: the client starts the service of its own
// folder all the same, and stops that one only.
TEST(ClientStart, TheServiceOfAnotherDataFolderIsNeitherTakenNorStopped) {
    test::TempFolder dir;
    test::WriteServiceSettings(dir / "other");
    test::ServiceProcess other(dir / "other");
    ASSERT_TRUE(other.WaitRunning()) << other.LogText();
    // waitpid with WNOHANG returns 0 while the other service still runs, so this checks it was
    // never stopped.
    const auto otherRuns = [&] {
        int status = 0;
        return ::waitpid(other.Pid(), &status, WNOHANG) == 0;
    };

    // The client's own folder; the service it starts inherits these, as it does from the client.
    test::WriteServiceSettings(dir / "own");
    const std::string own = dir.File("own/data");
    test::ScopedEnv data("SORREL_DATA_DIR", own);
    test::ScopedEnv registry("SORREL_REGISTRY_DIR", dir.File("own/registry"));
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.File("own/config"));
    test::ScopedEnv allowRoot("SORREL_ALLOW_ROOT", "1");
    TServiceControlOptions options;
    options.UnitDir = dir / "units";
    options.RuntimeDir = dir.path().string();
    options.Manager = TServiceControlOptions::Mode::Detached;
    options.DataDir = own;
    TServiceControl control(options);
    const std::string program = std::filesystem::canonical(SORREL_SRV).string();
    ASSERT_TRUE(control.Install(program));
    // Another folder's service of the same program is not taken as this folder's, and Stop fails
    // instead of ending it.
    EXPECT_EQ(control.RunningPid(), 0);
    EXPECT_FALSE(IsTransferServiceRunning(control));
    EXPECT_FALSE(control.Stop());  // nothing of this folder runs; the other is not asked
    ASSERT_TRUE(EnsureTransferServiceRunning(control, program));
    pid_t mine = 0;
    // The started service is found by its data folder, polled for up to 60 s.
    ASSERT_TRUE(test::PollUntil([&] { return (mine = ServiceOfDataFolder(program, own)) != 0; }, 60s));
    EXPECT_NE(mine, other.Pid());
    EXPECT_EQ(control.RunningPid(), mine);
    EXPECT_TRUE(IsTransferServiceRunning(control));

    EXPECT_TRUE(StopTransferService(control));
    // kill with signal 0 fails once the process no longer exists.
    ASSERT_TRUE(test::PollUntil([&] { return ::kill(mine, 0) != 0; }, 60s));
    EXPECT_EQ(ServiceOfDataFolder(program, own), 0);
    // The other folder's service is still running and still found for its own folder.
    EXPECT_TRUE(otherRuns());
    EXPECT_EQ(ServiceOfDataFolder(program, other.DataDir()), other.Pid());
    EXPECT_EQ(control.RunningPid(), 0);
}

}  // namespace
}  // namespace sorrel
