#include "service/manager/TaskFileLedger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/manager/TaskManager.h"
#include "service/storage/TaskListFile.h"
#include "service/task/TaskFileNames.h"
#include "support/PrivateMounts.h"
#include "tests/support/TestEnv.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> earlierOf(const std::string& file) {
    TTaskFileLedger ledger;
    ledger.Bind(file);
    const std::vector<std::string> earlier = ledger.Earlier();
    return {earlier.begin(), earlier.end()};
}

// What a later start trusts of a ledger whose tail was lost or damaged: never more than what was
// held before the damage, and nothing made before it (its release may have been in what was lost).
TEST(TaskFileLedger, ADamagedRecordEndsTrustAndNeverWidensWhatIsHeld) {
    TempFolder dir;
    const std::string file = dir.File("Data/") + TTaskFileLedger::kFileName;
    {
        TTaskFileLedger ledger;
        ledger.Bind(file);
        ASSERT_TRUE(ledger.Making({"/d/a", "/d/b"}));
        ASSERT_TRUE(ledger.Released({"/d/a"}));
        ASSERT_TRUE(ledger.Making({"/d/c"}));
        EXPECT_EQ(ledger.Settle(), 0);
    }
    const std::string whole = readBytes(file);
    ASSERT_EQ(earlierOf(file), (std::set<std::string>{"/d/b", "/d/c"}));
    const size_t lastRecord = whole.find('M', whole.find("/d/a", whole.find("/d/a") + 1));
    ASSERT_NE(lastRecord, std::string::npos);
    struct Case {
        const char* name;
        std::string bytes;
        std::set<std::string> held;
    };
    std::string flipped = whole;
    flipped[whole.find("/d/b") + 3] = 'x';  // "/d/x": a path it never made
    const std::vector<Case> cases{
        {"cut in the last record", whole.substr(0, whole.size() - 3), {}},
        {"zeros after the records (a power cut)", whole + std::string(64, '\0'), {}},
        {"a byte changed in a record", flipped, {}},
        {"the last record lost whole", whole.substr(0, lastRecord), {"/d/b"}},
        {"the first format", std::string("+/d/a\0+/d/b\0-/d/a\0", 18), {"/d/b"}},
        {"the first format, cut", std::string("+/d/a\0+/d/b\0-/d/", 16), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file, c.bytes);
        EXPECT_EQ(earlierOf(file), c.held);
    }
}

// Every record of a ledger whose folder is full: the release waits in memory and goes out with the
// next write of the list, and a short write leaves nothing torn behind.
TEST(TaskFileLedger, AReleaseThatCannotBeWrittenIsPendingUntilThereIsRoom) {
    TempFolder dir;
    const int result = test::RunWithPrivateMounts([&] {
        const std::string data = dir.File("Data");
        fs::create_directories(data);
        if (!test::MountSmallFileSystem(data, "64k")) return test::kCannotMount;
        const std::string file = data + "/" + TTaskFileLedger::kFileName;
        int code = 0;
        {
            TTaskFileLedger ledger;
            ledger.Bind(file);
            if (!ledger.Making({"/d/a", "/d/b"})) code = 1;
            {
                std::ofstream filler(data + "/filler", std::ios::binary);
                const std::vector<char> block(1024, 'f');
                while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
                }
            }
            // Fills the ledger's last page, so the next record needs a block there is none of.
            for (size_t length : {4000, 200, 20, 1})
                while (code == 0 && ledger.Making({"/d/" + std::string(length, 'p')})) {
                }
            const auto sizeBefore = fs::file_size(file);
            if (code == 0 && ledger.Released({"/d/a"})) code = 2;
            if (code == 0 && (ledger.Pending() != std::vector<std::string>{"/d/a"} || ledger.Holds("/d/a")))
                code = 3;
            if (code == 0 && fs::file_size(file) != sizeBefore) code = 4;
            if (code == 0 && ledger.Settle() != ENOSPC) code = 5;
            fs::remove(data + "/filler");
            if (code == 0 && (ledger.Settle() != 0 || !ledger.Pending().empty())) code = 6;
        }
        if (code == 0 && earlierOf(file).count("/d/a")) code = 7;
        if (code == 0 && !earlierOf(file).count("/d/b")) code = 8;
        ::umount2(data.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

// A person removes a task and keeps its files while the data folder is full: once there is room the
// line goes, and a kill right after must not let the next start take the kept files for leftovers.
TEST(TaskFileLedger, FilesKeptWhileTheDataFolderWasFullSurviveAKillAndTheNextStart) {
    TempFolder dir;
    const int result = test::RunWithPrivateMounts([&] {
        const std::string data = dir.File("Data");
        const std::string down = dir.File("down");
        const std::string list = data + "/DownTask.lst";
        const std::string ledgerFile = data + "/" + TTaskFileLedger::kFileName;
        fs::create_directories(data);
        if (!test::MountSmallFileSystem(data, "64k")) return test::kCannotMount;
        const pid_t child = ::fork();
        if (child < 0) return 90;
        if (child == 0) {
            TTaskManager m;
            m.SetDownListFileName(list);
            TDownTaskParam p;
            p.FileSize = 300000;
            p.FileName = "x.bin";
            p.DestFileName = down + "/x.bin";
            p.IndexFileName = p.DestFileName + ".sdd";
            p.BrenmoorHash.fill(5);
            p.MainUrl = "sorrel://|file|x.bin|300000|" + SHA1DigestToHex(p.BrenmoorHash) + "|/";
            auto task = m.AddDownTask(p, "");
            if (!task || p.AddResult != 0) ::_exit(2);
            task->Storage().SetBlocksOnDisk(0, 4096);
            task->Stop();
            const uint32_t handle = m.TaskHandle(*task);
            task.reset();
            {
                std::ofstream filler(data + "/filler", std::ios::binary);
                const std::vector<char> block(1024, 'f');
                while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
                }
            }
            // The ledger's last page full too, so its next record finds no room.
            for (size_t length : {200, 20, 1})
                while (m.MakingFiles({down + "/" + std::string(length, 'n')})) {
                }
            m.DeleteDownTask(handle, false);
            // The removal is done (its files given up) but its line cannot be written until there is room.
            if (m.WaitSettled() || ReadTaskList(list).size() != 1) ::_exit(3);
            fs::remove(data + "/filler");
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!ReadTaskList(list).empty())
                if (std::chrono::steady_clock::now() > deadline)
                    ::_exit(4);
                else
                    std::this_thread::sleep_for(10ms);
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return 91;
        if (!WIFSIGNALED(status)) return 10 + (WIFEXITED(status) ? WEXITSTATUS(status) : 0);
        int code = 0;
        {
            TTaskManager again;
            again.SetDownListFileName(list);
            again.SetActive(true);
            if (again.TaskCount() != 0) code = 20;
            again.SetActive(false);
        }
        if (code == 0 && !fs::exists(down + "/_tmp_x.bin")) code = 21;
        if (code == 0 && !fs::exists(down + "/x.bin.sdd")) code = 22;
        if (code == 0 && fs::file_size(down + "/_tmp_x.bin") != 300000) code = 23;
        ::umount2(data.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

TDownTaskParam linkParam(const std::string& folder, const std::string& name, uint8_t hashByte,
                         double created) {
    TDownTaskParam p;
    p.FileSize = 300000;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.BrenmoorHash.fill(hashByte);
    p.MainUrl = "sorrel://|file|" + name + "|300000|" + SHA1DigestToHex(p.BrenmoorHash) + "|/";
    p.CreateTime = created;
    return p;
}

// Service A is killed while naming an add of x.bin (its ledger holds x.bin.sdd and _tmp_x.bin, neither
// made yet); service B, another data folder on the same download folder, then adds x.bin. A's next start
// must leave B's files alone, and forget them; B's next start finds its task whole.
TEST(TaskFileLedger, AStartLeavesAnotherDataFoldersFilesAtPathsItOnceRecorded) {
    TempFolder dir;
    const std::string down = dir.File("down");
    const std::string listA = dir.File("A/DownTask.lst");
    const std::string listB = dir.File("B/DownTask.lst");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TTaskManager a;
        a.SetDownListFileName(listA);
        // The kill comes after the names are recorded, before the temporary file has its name.
        const std::string indexIdentity = TaskIndexIdentityWithAddress(46000.25, "http://127.0.0.1:9/x.bin");
        if (!a.MakingFiles({down + "/_tmp_x.bin", down + "/x.bin.sdd"}, nullptr, {"", indexIdentity}))
            ::_exit(2);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(earlierOf(dir.File("A/") + TTaskFileLedger::kFileName).count(down + "/x.bin.sdd"));
    {
        TTaskManager b;
        b.SetDownListFileName(listB);
        TDownTaskParam p = linkParam(down, "x.bin", 7, 46000.5);
        auto task = b.AddDownTask(p, "");
        ASSERT_TRUE(task && p.AddResult == 0);
        ASSERT_EQ(p.IndexFileName, down + "/x.bin.sdd");
        task->Stop();
    }
    {
        TTaskManager a;
        a.SetDownListFileName(listA);
        a.SetActive(true);
        a.SetActive(false);
    }
    EXPECT_TRUE(fs::exists(down + "/x.bin.sdd"));
    EXPECT_TRUE(fs::exists(down + "/_tmp_x.bin"));
    EXPECT_TRUE(earlierOf(dir.File("A/") + TTaskFileLedger::kFileName).empty());
    TTaskManager b;
    b.SetDownListFileName(listB);
    b.SetActive(true);
    EXPECT_EQ(b.TaskCount(), 1);
    EXPECT_TRUE(fs::exists(down + "/_tmp_x.bin"));
    b.SetActive(false);
}

TDownTaskParam waitingParam(const std::string& folder, const std::string& name, double created) {
    // Its address does not answer: it waits without a data file, and its first save follows its add.
    TDownTaskParam p;
    p.TaskType = 1;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.MainUrl = "http://127.0.0.1:9/" + std::to_string(created) + "/" + name;
    p.CreateTime = created;
    return p;
}

std::vector<std::string> listedUrls(TTaskManager& m) {
    std::vector<std::string> urls;
    auto guard = m.LockTaskList();
    for (int32_t i = 0; i < m.TaskCount(); ++i)
        urls.push_back(m.TaskByIndex(i)->Storage().Param.MainUrl);
    return urls;
}

// Two services with data folders of their own add x.bin to one download folder at once: B's add comes
// while A has named its task and not saved anything yet. The name is A's from its naming on, so B
// takes another and neither index is renamed over the other's; after a restart each lists its own.
TEST(TaskFileLedger, TwoDataFoldersAddingOneNameAtOnceEachKeepTheirTask) {
    TempFolder dir;
    const std::string down = dir.File("down");
    const std::string listA = dir.File("A/DownTask.lst");
    const std::string listB = dir.File("B/DownTask.lst");
    TDownTaskParam pa = waitingParam(down, "x.bin", 46000.25);
    TDownTaskParam pb = waitingParam(down, "x.bin", 46000.5);
    {
        TTaskManager a;
        TTaskManager b;
        a.SetDownListFileName(listA);
        b.SetDownListFileName(listB);
        bool bAdded = false;
        // Runs after A's task is named and listed, before its first save. B waits on its own thread:
        // nothing waits for the disk under A's list lock.
        a.OnAddDownTask = [&](TTaskManager&, TDownTask&) {
            std::thread([&] { bAdded = b.AddDownTask(pb, "") && pb.AddResult == 0; }).join();
        };
        ASSERT_TRUE(a.AddDownTask(pa, "") && pa.AddResult == 0);
        ASSERT_TRUE(bAdded);
        EXPECT_NE(pb.IndexFileName, pa.IndexFileName);
        EXPECT_NE(pb.TempFileName, pa.TempFileName);
        ASSERT_TRUE(a.WaitSettled());
        ASSERT_TRUE(b.WaitSettled());
    }
    for (auto [list, url] : {std::pair{listA, pa.MainUrl}, {listB, pb.MainUrl}}) {
        TTaskManager again;
        again.SetDownListFileName(list);
        again.SetActive(true);
        EXPECT_EQ(listedUrls(again), std::vector<std::string>{url}) << list;
        again.SetActive(false);
    }
}

// The temporary file a naming makes is the name's claim: a kill right after leaves it to the ledger,
// with the identity of the file made, and the next start takes it away.
TEST(TaskFileLedger, ANameClaimedBeforeAKillIsTakenAwayByTheNextStart) {
    TempFolder dir;
    const std::string down = dir.File("down");
    const std::string list = dir.File("A/DownTask.lst");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TTaskManager a;
        a.SetDownListFileName(list);
        TDownTaskParam p = waitingParam(down, "x.bin", 46000.25);
        if (!a.AssignFileNames(p) || p.TempFileName != down + "/_tmp_x.bin") ::_exit(2);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(down + "/_tmp_x.bin"));
    TTaskManager again;
    again.SetDownListFileName(list);
    again.SetActive(true);
    EXPECT_FALSE(fs::exists(down + "/_tmp_x.bin"));
    again.SetActive(false);
    EXPECT_TRUE(earlierOf(dir.File("A/") + TTaskFileLedger::kFileName).empty());
}

// A path the ledger holds from an earlier run whose file was replaced meanwhile (another program's file
// now, another inode) is not the service's: the sweep keeps it, and a task that comes back never takes
// it for its own temporary file. Entries of the first format carry no identity and are kept too.
TEST(TaskFileLedger, AFileThatIsNotTheOneMadeIsNeverRemovedNorTakenOver) {
    TempFolder dir;
    const std::string down = dir.File("down");
    const std::string list = dir.File("Data/DownTask.lst");
    const std::string ledgerFile = dir.File("Data/") + TTaskFileLedger::kFileName;
    {
        TTaskManager earlier;
        earlier.SetDownListFileName(list);
        for (auto [name, hash] : {std::pair{"ours.bin", 1}, {"swapped.bin", 2}}) {
            TDownTaskParam p = linkParam(down, name, uint8_t(hash), 46000 + hash);
            auto task = earlier.AddDownTask(p, "");
            ASSERT_TRUE(task && p.AddResult == 0) << name;
            task->Stop();
        }
        // Its address does not answer: it waits without a data file.
        TDownTaskParam waiting;
        waiting.TaskType = 1;
        waiting.FileName = "waiting.bin";
        waiting.DestFileName = down + "/waiting.bin";
        waiting.MainUrl = "http://127.0.0.1:9/waiting.bin";
        ASSERT_TRUE(earlier.AddDownTask(waiting, "") && waiting.AddResult == 0);
        ASSERT_TRUE(earlier.WaitSettled());
    }
    // The kill: only waiting.bin's line made it. swapped.bin's files were replaced by a stranger's.
    ASSERT_TRUE(WriteTaskList(list, {down + "/waiting.bin.sdd"}));
    for (const char* name : {"/_tmp_swapped.bin", "/swapped.bin.sdd", "/_tmp_waiting.bin"}) {
        fs::remove(down + name);
        writeBytes(down + name, "a stranger's");
    }
    // An entry of the first format for a person's file.
    writeBytes(down + "/_tmp_old.bin", "the person's");
    {
        std::ofstream(ledgerFile, std::ios::binary | std::ios::app)
            << std::string("+" + down + "/_tmp_old.bin") << '\0';
    }
    TTaskManager again;
    again.SetDownListFileName(list);
    again.SetActive(true);
    EXPECT_FALSE(fs::exists(down + "/_tmp_ours.bin"));
    EXPECT_FALSE(fs::exists(down + "/ours.bin.sdd"));
    for (const char* name : {"/_tmp_swapped.bin", "/swapped.bin.sdd", "/_tmp_waiting.bin"})
        EXPECT_EQ(readBytes(down + name), "a stranger's") << name;
    EXPECT_EQ(readBytes(down + "/_tmp_old.bin"), "the person's");
    // The waiting task, removed with its files, takes only what it made.
    ASSERT_EQ(again.TaskCount(), 1);
    uint32_t handle = 0;
    {
        auto guard = again.LockTaskList();
        handle = again.TaskHandle(*again.TaskByIndex(0));
    }
    again.DeleteDownTask(handle, true);
    ASSERT_TRUE(again.WaitSettled());
    EXPECT_TRUE(ReadTaskList(list).empty());
    EXPECT_FALSE(fs::exists(down + "/waiting.bin.sdd"));
    EXPECT_EQ(readBytes(down + "/_tmp_waiting.bin"), "a stranger's");
    again.SetActive(false);
    const std::set<std::string> held = earlierOf(ledgerFile);
    EXPECT_FALSE(held.count(down + "/_tmp_swapped.bin"));
    EXPECT_FALSE(held.count(down + "/_tmp_old.bin"));
}

}  // namespace
}  // namespace sorrel
