// The real Sorrel program started on a data folder of the previous version, with the real service: it
// stops the service, converts in its dialog, starts the service again and starts itself anew once. The
// converted files are read back field by field; a start killed at several moments of the conversion is
// completed by the next start with nothing lost or doubled.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ClientRun.h"
#include "client/legacy/OldDataFiles.h"
#include "common/DBFileManagerClass.h"
#include "common/DBManagerUnit.h"
#include "common/TaskIndexFile.h"
#include "platform/IniFile.h"
#include "platform/ServiceControl.h"
#include "support/Deadline.h"
#include "support/LegacyData.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OldDataStartTest : public ::testing::Test {
protected:
    OldDataStartTest() {
        for (const char* sub : {"run", "cfg", "bin", "reg"})
            fs::create_directories(dir.path() / sub);
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        service = dir / "bin/SorrelSrv";
        fs::copy_file(SORREL_SRV, service);
        test::WriteServiceSettings(dir.path());
        TIniFile(data + "/Syscfg.ini").WriteInteger("NormalSet", "AutoStopSrv", 0);
        env = {"XDG_RUNTIME_DIR=" + dir.File("run"), "XDG_CONFIG_HOME=" + dir.File("cfg"),
               "HOME=" + dir.path().string(), "SORREL_DATA_DIR=" + data,
               "SORREL_REGISTRY_DIR=" + dir.File("reg"), "SORREL_SERVICE_PROGRAM=" + service,
               "SORREL_SERVICE_DETACHED=1",
               "SORREL_SHM_NAME=/sorrel-test-olddata-" + std::to_string(getpid()), "SORREL_ALLOW_ROOT=1",
               "SORREL_DEBUG=1", "SORREL_LOOPBACK_ONLY=1",
               // The list of files left as they were closes by itself.
               "SORREL_CONVERT_REPORT_MS=0", "QT_QPA_PLATFORM=offscreen"};
    }
    ~OldDataStartTest() override {
        // A fresh start that a failed step never reached is found by its instance socket.
        if (relaunched <= 0) {
            test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir / "run");
            TInstanceConnection connection;
            if (connection.Connect("TSorrelMainForm", 1000)) relaunched = connection.PeerPid();
        }
        if (relaunched > 0) kill(relaunched, SIGKILL);
        for (pid_t pid : FindOwnProcessesOf(service))
            kill(pid, SIGKILL);
        shm_unlink(("/sorrel-test-olddata-" + std::to_string(getpid())).c_str());
    }

    // A previous-version folder: three shares, three finished and two deleted downloads, three task
    // indexes with their data files, the second index cut short.
    test::LegacyFolder writeOldFolder() {
        test::LegacyFolder f = test::WriteLegacyFolder(data, 3, 3, 2, 3);
        for (const test::LegacyTask& t : f.Tasks)
            test::WriteText(t.TempFileName, std::string(size_t(std::stoll(t.FileSize)), 'x'));
        test::WriteText(f.IndexPaths[1], cutIndex);
        return f;
    }

    // Runs the client until its fresh start after the conversion is ready, then closes that one.
    void startConvertAndClose(const std::string& expectedLine) {
        TClientRun run(env, {});
        ASSERT_TRUE(run.WaitLine("client: previous version's data found", 30s));
        ASSERT_TRUE(run.WaitLine(expectedLine, 60s));
        EXPECT_EQ(run.Wait(30s), 0);
        EXPECT_EQ(
            std::count(run.lines.begin(), run.lines.end(), "client: converting the previous version's data"),
            1);
        // The fresh start (its output goes nowhere) is ready when it answers on its instance socket.
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir / "run");
        ASSERT_TRUE(test::PollUntil(
            [&] {
                TInstanceConnection connection;
                if (!connection.Connect("TSorrelMainForm", 1000)) return false;
                relaunched = connection.PeerPid();
                return true;
            },
            60s));
        ASSERT_TRUE(CloseClientNow(dir / "run"));
        if (test::PollUntil([&] { return kill(relaunched, 0) != 0; }, 30s)) relaunched = -1;
        EXPECT_EQ(relaunched, -1) << "the fresh start did not end";
    }

    void expectConverted(const test::LegacyFolder& f) {
        EXPECT_FALSE(DetectOldData(data).Any());
        TDBFileServer shares(data + "/Data/UserData.db");
        ASSERT_TRUE(shares.LoadFromFile());
        ASSERT_EQ(shares.Count(), 3);
        shares.Lock(true);
        for (int i = 0; i < 3; ++i) {
            const TShareFileInfo* s = shares.GetItem(i);
            EXPECT_EQ(s->Path, f.Shares[size_t(i)].FileName);
            EXPECT_EQ(s->FileSize, 1000000 + i);
            EXPECT_EQ(SHA1DigestToHex(s->Hash), f.Shares[size_t(i)].BrenmoorHash);
            EXPECT_EQ(s->OwnerCount, i % 7);
            EXPECT_DOUBLE_EQ(s->LastWriteTime, 1236000000.0 + i);
            EXPECT_EQ(s->ShareFileStatus, 4);
        }
        shares.Lock(false);
        TDBManager db(data + "/Data/HisData.db");
        auto down = db.OpenQuery(
            "SELECT FileName, FileSize, FileHash, SourceUrl, AvgSpeed FROM DownFileHis ORDER BY FileName");
        ASSERT_TRUE(down);
        ASSERT_EQ(down->Count(), 3);
        for (int r = 0; r < 3; ++r) {
            const test::LegacyDown& d = f.Downs[size_t(r)];
            EXPECT_EQ(down->Field(r, "FileName"), d.FileName);
            EXPECT_EQ(down->Field(r, "FileSize"), d.FileSize);
            EXPECT_EQ(down->Field(r, "FileHash"), d.FileHash);
            EXPECT_EQ(down->Field(r, "SourceUrl"), d.SourceUrl);
            EXPECT_EQ(down->Field(r, "AvgSpeed"), d.AvgSpeed);
        }
        auto del = db.OpenQuery("SELECT DestFileName, DownMemo FROM DelFileList ORDER BY DestFileName");
        ASSERT_TRUE(del);
        ASSERT_EQ(del->Count(), 2);
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(del->Field(r, "DestFileName"), f.Dels[size_t(r)].DestFileName);
            EXPECT_EQ(del->Field(r, "DownMemo"), f.Dels[size_t(r)].DownMemo);
        }
        for (size_t i : {size_t(0), size_t(2)}) {
            const std::string bytes = readFile(f.IndexPaths[i]);
            TTaskIndex index;
            TFileLayout layout;
            ASSERT_TRUE(DecodeTaskIndex(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()),
                                        index, layout))
                << f.IndexPaths[i];
            EXPECT_EQ(index.Header.FileName, f.Tasks[i].FileName);
            EXPECT_EQ(index.Header.FileSize, 3000 + int64_t(i));
            EXPECT_EQ(index.Header.MainUrl, f.Tasks[i].MainUrl);
            EXPECT_EQ(index.Header.TempFileName, f.Tasks[i].TempFileName);
            EXPECT_EQ(SHA1DigestToHex(index.Header.BrenmoorHash), f.Tasks[i].BrenmoorHash);
        }
        EXPECT_EQ(readFile(f.IndexPaths[1]), cutIndex);
    }

    // The service (left running) holds the two converted tasks, and the one it could not read as a
    // failed task whose file stays as it was.
    void expectServiceHoldsTheTasks() {
        ASSERT_EQ(FindOwnProcessesOf(service).size(), 1u);
        auto dm = std::make_unique<TDM>(test::ClientConfigFor(data));
        dm->RegisterClient(1);
        EXPECT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 3; }, 20s)) << dm->GetTaskCount();
        std::string names;
        for (int i = 0; i < 3; ++i)
            names += test::TaskTextValue(dm->GetTaskInfoByIndex(i), "FileName") + " ";
        EXPECT_NE(names.find("task0.bin"), std::string::npos) << names;
        EXPECT_NE(names.find("task2.bin"), std::string::npos) << names;
    }

    test::TempFolder dir;
    const std::string data = dir / "data";
    const std::string cutIndex = "<?xml version=\"1.0\"?><DownTask><TaskParam><FileName>cut";
    std::string service;
    std::vector<std::string> env;
    pid_t relaunched = -1;
};

TEST_F(OldDataStartTest, APreviousVersionsFolderOpensWithEverythingItHeld) {
    const test::LegacyFolder f = writeOldFolder();
    const std::string oldShares = readFile(data + "/Data/UserData.db");
    startConvertAndClose(
        "client: converted 3 shared files, 3 finished and 2 deleted records, 2 task indexes; 1 files left");
    expectConverted(f);
    EXPECT_EQ(readFile(data + "/Data/UserData.db.old"), oldShares);
    expectServiceHoldsTheTasks();

    // The next start finds nothing to convert: the cut index was left and is not offered again.
    TClientRun next(env, {});
    ASSERT_TRUE(next.WaitLine("client: ready", 60s));
    EXPECT_EQ(std::count(next.lines.begin(), next.lines.end(), "client: previous version's data found"), 0);
    ASSERT_TRUE(CloseClientNow(dir / "run"));
    EXPECT_EQ(next.Wait(30s), 0);
}

TEST_F(OldDataStartTest, TheRunningServiceIsStoppedFirstAndStartedAgain) {
    // A first start without old data installs and starts the service, which stays.
    {
        TClientRun first(env, {});
        ASSERT_TRUE(first.WaitLine("client: ready", 60s));
        ASSERT_TRUE(CloseClientNow(dir / "run"));
        EXPECT_EQ(first.Wait(30s), 0);
    }
    const std::vector<pid_t> before = FindOwnProcessesOf(service);
    ASSERT_EQ(before.size(), 1u);
    // The old share list and history appear (written beside, then renamed in, as an upgrade would).
    test::TempFolder old;
    const test::LegacyFolder f = test::WriteLegacyFolder(old.path().string(), 3, 3, 2, 0);
    for (const char* name : {"/Data/UserData.db", "/Data/HisData.db"}) {
        fs::copy_file(old / (std::string(name).substr(1)), data + name + std::string(".new"));
        fs::rename(data + name + std::string(".new"), data + name);
    }
    startConvertAndClose(
        "client: converted 3 shared files, 3 finished and 2 deleted records, 0 task indexes; 0 files left");
    const std::vector<pid_t> after = FindOwnProcessesOf(service);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
    TDBManager db(data + "/Data/HisData.db");
    EXPECT_EQ(db.OpenQuery("SELECT ID FROM DownFileHis")->Count(), 3);
    EXPECT_EQ(db.OpenQuery("SELECT ID FROM DelFileList")->Count(), 2);
    TDBFileServer shares(data + "/Data/UserData.db");
    ASSERT_TRUE(shares.LoadFromFile());
    EXPECT_EQ(shares.Count(), 3);
}

// Another data folder's service of the same program keeps running through the conversion of this one.
TEST_F(OldDataStartTest, AnotherDataFoldersServiceIsLeftRunning) {
    {
        TClientRun first(env, {});
        ASSERT_TRUE(first.WaitLine("client: ready", 60s));
        ASSERT_TRUE(CloseClientNow(dir / "run"));
        EXPECT_EQ(first.Wait(30s), 0);
    }
    const pid_t mine = ServiceOfDataFolder(service, data);
    ASSERT_GT(mine, 0);
    test::WriteServiceSettings(dir / "other");
    test::ServiceProcess other(dir / "other", {}, service);
    ASSERT_TRUE(other.WaitRunning()) << other.LogText();
    test::TempFolder old;
    test::WriteLegacyFolder(old.path().string(), 3, 3, 2, 0);
    fs::create_directories(data + "/Data");
    fs::copy_file(old / "Data/HisData.db", data + "/Data/HisData.db.new");
    fs::rename(data + "/Data/HisData.db.new", data + "/Data/HisData.db");
    startConvertAndClose(
        "client: converted 0 shared files, 3 finished and 2 deleted records, 0 task indexes; 0 files left");
    const pid_t after = ServiceOfDataFolder(service, data);
    EXPECT_GT(after, 0);
    EXPECT_NE(after, mine);
    int status = 0;
    EXPECT_EQ(::waitpid(other.Pid(), &status, WNOHANG), 0) << "the other data folder's service ended";
    EXPECT_EQ(ServiceOfDataFolder(service, other.DataDir()), other.Pid());
}

TEST_F(OldDataStartTest, AStartKilledDuringTheConversionIsCompletedByTheNextWithNothingLostOrDoubled) {
    for (const char* moment : {"convert-share-kept", "convert-history-half", "convert-index-kept"}) {
        SCOPED_TRACE(moment);
        std::error_code ignored;
        for (const char* name : {"/Data", "/Tasks", "/DownTask.lst", "/OldDataLeft.lst"})
            fs::remove_all(data + name, ignored);
        const test::LegacyFolder f = writeOldFolder();
        std::vector<std::string> killedEnv = env;
        killedEnv.push_back(std::string("SORREL_CRASH_AT=") + moment);
        {
            TClientRun killed(killedEnv, {});
            ASSERT_TRUE(killed.WaitLine("client: converting the previous version's data", 60s)) << [&] {
                std::string all;
                for (const std::string& l : killed.lines)
                    all += l + "\n";
                return all;
            }();
            EXPECT_EQ(killed.Wait(60s), -1);  // ended by SIGKILL, not by an exit
        }
        ASSERT_TRUE(DetectOldData(data).Any());
        startConvertAndClose("client: converted ");
        expectConverted(f);
        for (pid_t pid : FindOwnProcessesOf(service))
            kill(pid, SIGKILL);
        test::PollUntil([&] { return FindOwnProcessesOf(service).empty(); }, 10s);
    }
}

}  // namespace
}  // namespace sorrel
