#include "service/manager/TaskManager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "common/UrlCrack.h"
#include "platform/Tick.h"
#include "service/peers/PeerMessages.h"
#include "service/storage/DataStream.h"
#include "service/storage/TaskListFile.h"
#include "service/task/TaskFileNames.h"
#include "support/LegacyData.h"
#include "support/MemoryUse.h"
#include "support/PrivateMounts.h"
#include "support/ScopedThreads.h"
#include "tests/support/Deadline.h"
#include "tests/support/FileDigest.h"
#include "tests/support/ServedVersion.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool isPattern(const std::string& path, int64_t size) {
    const std::string bytes = readText(path);
    if (int64_t(bytes.size()) != size) return false;
    for (int64_t i = 0; i < size; ++i)
        if (bytes[size_t(i)] != test::PatternByte(uint64_t(i))) return false;
    return true;
}

// A record as the service completes it for a file link (name, size and content hash known).
TDownTaskParam linkRecord(const std::string& folder, const std::string& name, int64_t size,
                          uint8_t hashByte) {
    TDownTaskParam p;
    p.FileSize = size;
    p.TaskType = 0;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.BrenmoorHash.fill(hashByte);
    p.MainUrl =
        "sorrel://|file|" + name + "|" + std::to_string(size) + "|" + SHA1DigestToHex(p.BrenmoorHash) + "|/";
    return p;
}

// A record for a source address (resolved by the scheduler first).
TDownTaskParam urlRecord(const std::string& folder, const std::string& url, const std::string& name) {
    TDownTaskParam p;
    p.TaskType = 1;
    p.FileName = name;
    p.DestFileName = folder + "/" + name;
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = url;
    return p;
}

class TaskManagerTest : public ::testing::Test {
protected:
    TaskManagerTest() {
        manager.SetDownListFileName(listFile());
        manager.OnAddDownTask = [this](TTaskManager&, TDownTask&) { ++added; };
        manager.OnDeleteDownTask = [this](TTaskManager&, TDownTask&) { ++deleted; };
    }
    ~TaskManagerTest() override { manager.SetActive(false); }

    std::string listFile() const { return dir.File("Data/DownTask.lst"); }
    std::vector<std::string> lines() const { return ReadTaskList(listFile()); }
    std::string down(const std::string& name) const { return dir.File("down/" + name); }
    TDownTaskParam link(const std::string& name, int64_t size, uint8_t hashByte) {
        return linkRecord(dir.File("down"), name, size, hashByte);
    }
    // Adds and stops a file-link task, so it keeps its files and line without taking a slot.
    uint32_t addStopped(const std::string& name, uint8_t hashByte, int64_t size = 3000) {
        TDownTaskParam p = link(name, size, hashByte);
        auto task = manager.AddDownTask(p, "");
        EXPECT_TRUE(task && p.AddResult == 0) << name;
        if (!task) return 0;
        task->Stop();
        return manager.TaskHandle(*task);
    }
    // The tasks are taken under the list lock, their records read after it (a record takes the task's lock).
    std::vector<std::string> taskNames() {
        std::vector<std::shared_ptr<TDownTask>> tasks;
        {
            auto guard = manager.LockTaskList();
            for (int32_t i = 0; i < manager.TaskCount(); ++i)
                tasks.push_back(manager.TaskByIndex(i));
        }
        std::vector<std::string> names;
        for (const auto& task : tasks)
            names.push_back(task->Record().FileName);
        return names;
    }
    // Waits, draining the main-thread queue as the core's loop does, until pred holds.
    bool runMainLoopUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            manager.MainThreadQueue().WaitAndDrain(5);
        }
        return true;
    }

    TempFolder dir;
    TTaskManager manager;
    std::atomic<int> added{0};
    std::atomic<int> deleted{0};
};

// ---- Adding and finding.

TEST_F(TaskManagerTest, AKnownTaskIsFoundByContentHashFileLinkAddressOrKeyAndRestarted) {
    struct Case {
        const char* what;
        std::function<TDownTaskParam()> first;
        std::function<TDownTaskParam()> again;
        std::string key;
    };
    const std::vector<Case> cases{
        {"content hash", [&] { return link("h.bin", 4000, 1); },
         [&] { return link("other-name.bin", 4000, 1); }, ""},
        {"file link without hash field set", [&] { return link("l.bin", 4000, 2); },
         [&] {
             TDownTaskParam p = link("l.bin", 4000, 2);
             p.BrenmoorHash = {};
             return p;
         },
         ""},
        {"address in another case",
         [&] { return urlRecord(dir.File("down"), "http://127.0.0.1:9/Get/A.bin", "a.bin"); },
         [&] { return urlRecord(dir.File("down"), "HTTP://127.0.0.1:9/get/a.BIN", "a.bin"); }, ""},
        {"key text", [&] { return urlRecord(dir.File("down"), "http://127.0.0.1:9/k1", "k.bin"); },
         [&] { return urlRecord(dir.File("down"), "http://127.0.0.1:9/k2", "k.bin"); }, "Key-Of-K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = manager.TaskCount();
        TDownTaskParam p = c.first();
        auto task = manager.AddDownTask(p, c.key);
        ASSERT_TRUE(task);
        EXPECT_EQ(p.AddResult, 0);
        EXPECT_EQ(p.CheckFile, 1);
        task->Stop();
        ASSERT_EQ(task->State(), tsStopped);
        TDownTaskParam q = c.again();
        q.DownType = 3;
        auto again = manager.AddDownTask(q, c.key.empty() ? "" : "key-of-k");
        EXPECT_EQ(again, task);
        EXPECT_EQ(q.AddResult, 1);
        EXPECT_EQ(manager.TaskCount(), before + 1);
        EXPECT_NE(task->State(), tsStopped);  // restarted: a slot was free
        EXPECT_EQ(task->Record().DownType, 3);
    }
    EXPECT_EQ(added.load(), 8);
}

TEST_F(TaskManagerTest, NamesSkipTakenFilesAndTheProbeNeverTruncatesOrFollows) {
    writeText(down("a.zip"), "mine");
    TDownTaskParam p = link("a.zip", 3000, 1);
    ASSERT_TRUE(manager.AddDownTask(p, ""));
    EXPECT_EQ(p.FileName, "a(1).zip");
    EXPECT_EQ(p.DestFileName, down("a(1).zip"));
    EXPECT_EQ(p.TempFileName, down("_tmp_a(1).zip"));
    EXPECT_EQ(p.IndexFileName, down("a(1).zip.sdd"));
    EXPECT_EQ(readText(down("a.zip")), "mine");

    // Paths compare exactly: another case is another file.
    writeText(down("F.zip"), "upper");
    TDownTaskParam f = link("f.zip", 3000, 6);
    ASSERT_TRUE(manager.AddDownTask(f, ""));
    EXPECT_EQ(f.FileName, "f.zip");

    // A link at the temporary name points at someone's file: it is neither truncated nor followed.
    writeText(dir.File("victim.txt"), "keep me");
    fs::create_symlink(dir.File("victim.txt"), down("_tmp_b.zip"));
    TDownTaskParam b = link("b.zip", 3000, 2);
    ASSERT_TRUE(manager.AddDownTask(b, ""));
    EXPECT_EQ(b.FileName, "b(1).zip");
    EXPECT_EQ(readText(dir.File("victim.txt")), "keep me");
    EXPECT_TRUE(fs::is_symlink(down("_tmp_b.zip")));

    // Another task's destination counts as taken before its file exists.
    TDownTaskParam waiting = urlRecord(dir.File("down"), "http://127.0.0.1:9/c", "c.zip");
    ASSERT_TRUE(manager.AddDownTask(waiting, ""));
    EXPECT_FALSE(fs::exists(down("c.zip")));
    TDownTaskParam c = link("c.zip", 3000, 3);
    ASSERT_TRUE(manager.AddDownTask(c, ""));
    EXPECT_EQ(c.FileName, "c(1).zip");

    // An index path the add was handed that is a link to a folder: the service did not make it, so
    // neither the link nor the folder is touched.
    fs::create_directories(dir.File("precious"));
    writeText(dir.File("precious/file"), "x");
    writeText(down("d.zip"), "taken");
    fs::create_directory_symlink(dir.File("precious"), down("d.zip.sdd"));
    TDownTaskParam d = link("d.zip", 3000, 4);
    ASSERT_TRUE(manager.AddDownTask(d, ""));
    EXPECT_EQ(d.IndexFileName, down("d(1).zip.sdd"));
    EXPECT_TRUE(fs::is_symlink(down("d.zip.sdd")));
    EXPECT_EQ(readText(dir.File("precious/file")), "x");

    // An index already there is another's (another data folder's task waiting for its files): the
    // name is taken and the index is left as it is.
    writeText(down("w.zip.sdd"), "their index");
    TDownTaskParam w = link("w.zip", 3000, 7);
    ASSERT_TRUE(manager.AddDownTask(w, ""));
    EXPECT_EQ(w.FileName, "w(1).zip");
    EXPECT_EQ(readText(down("w.zip.sdd")), "their index");

    // name.ext and name(1).ext to name(99).ext all taken: the add fails and leaves nothing.
    writeText(down("e.zip"), "");
    for (int n = 1; n < 100; ++n)
        writeText(down("e(" + std::to_string(n) + ").zip"), "");
    const auto before = lines();
    TDownTaskParam e = link("e.zip", 3000, 5);
    EXPECT_FALSE(manager.AddDownTask(e, ""));
    EXPECT_EQ(e.AddResult, 2);
    EXPECT_EQ(lines(), before);
}

TEST_F(TaskManagerTest, AFileLargerThanTheFreeSpaceIsRefusedAndLeavesNothing) {
    fs::create_directories(dir.File("down"));
    TDownTaskParam p = link("huge.bin", AvailableDiskSpace(dir.File("down")) + (int64_t(1) << 30), 9);
    EXPECT_FALSE(manager.AddDownTask(p, ""));
    EXPECT_EQ(p.AddResult, 2);
    EXPECT_EQ(manager.TaskCount(), 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(fs::exists(down("_tmp_huge.bin")));
    EXPECT_FALSE(fs::exists(down("huge.bin.sdd")));
}

TEST_F(TaskManagerTest, AnUpdatePackageReplacesOlderOnesQuietlyAndType3Announces) {
    TDownTaskParam u1 = link("u1.exe", 3000, 1);
    u1.DownType = 1;
    auto first = manager.AddDownTask(u1, "");
    ASSERT_TRUE(first);
    TDownTaskParam u2 = link("u2.exe", 3000, 2);
    u2.DownType = 1;
    ASSERT_TRUE(manager.AddDownTask(u2, ""));
    EXPECT_EQ(taskNames(), std::vector<std::string>{"u2.exe"});
    EXPECT_EQ(deleted.load(), 0);
    // The replaced package's files and line go on the settler, after the answer.
    EXPECT_TRUE(manager.WaitSettled());
    EXPECT_FALSE(fs::exists(down("u1.exe.sdd")));
    EXPECT_FALSE(fs::exists(down("_tmp_u1.exe")));
    EXPECT_EQ(lines(), std::vector<std::string>{down("u2.exe.sdd")});

    TDownTaskParam t1 = link("t1.bin", 3000, 3);
    t1.DownType = 3;
    ASSERT_TRUE(manager.AddDownTask(t1, ""));
    TDownTaskParam t2 = link("t2.bin", 3000, 4);
    t2.DownType = 3;
    ASSERT_TRUE(manager.AddDownTask(t2, ""));
    EXPECT_EQ(taskNames(), (std::vector<std::string>{"u2.exe", "t2.bin"}));
    EXPECT_EQ(deleted.load(), 1);
}

// A path question takes the other tasks while the list lets go of one (a finished task cleared away):
// the question's reference is then the task's last, and it must not be freed on the asker's thread,
// which may hold its own task's lock. The scheduler's next step frees it, with no lock held.
TEST_F(TaskManagerTest, ATaskLetGoDuringAPathQuestionIsFreedByTheSchedulerNotTheAsker) {
    TDownTaskParam a = link("asker.bin", 3000, 1);
    auto asker = manager.AddDownTask(a, "");
    TDownTaskParam f = link("done.bin", 3000, 2);
    auto finished = manager.AddDownTask(f, "");
    ASSERT_TRUE(asker && finished);
    ASSERT_TRUE(finished->Move(TTaskEvent::AllData) && finished->Move(TTaskEvent::Finish));
    std::weak_ptr<TDownTask> watch = finished;
    finished.reset();
    int questions = 0;
    // Cleared by another thread, as a command would: the asker, holding its task's lock, never takes
    // the list's itself.
    manager.BeforePathCheck = [&] {
        if (questions++ == 0) std::thread([&] { manager.ClearFinishedTasks(); }).join();
    };
    {
        // The asker's own lock, as a resolve holds it while it picks names: freeing a task under it
        // ends a Debug build.
        asker->Lock();
        EXPECT_FALSE(manager.DestinationInUse(*asker, dir.File("down/elsewhere.bin")));
        asker->Unlock();
    }
    manager.BeforePathCheck = nullptr;
    EXPECT_EQ(manager.TaskCount(), 1);
    EXPECT_FALSE(watch.expired());
    manager.Pump();
    EXPECT_TRUE(watch.expired());
}

// A range worker, a peer's block or a finish step may hold a task's lock a while: the list's questions
// and commands answer meanwhile, from what the list last read of that task (a Debug build ends if the
// list's lock waits for it). Adds (a new file, an address, an update package that replaces older ones),
// lookups, a move, an import of its index, a delete and a clear all run while its lock is held.
TEST_F(TaskManagerTest, TheListAnswersWhileATasksLockIsHeldElsewhere) {
    const uint32_t heldHandle = addStopped("held.bin", 1);
    std::shared_ptr<TDownTask> held = manager.FindTask(heldHandle);
    ASSERT_TRUE(held);
    const std::string heldIndex = down("held.bin.sdd");
    const uint32_t other = addStopped("other.bin", 2);
    TDownTaskParam d = link("done.bin", 3000, 3);
    auto done = manager.AddDownTask(d, "");
    ASSERT_TRUE(done && done->Move(TTaskEvent::AllData) && done->Move(TTaskEvent::Finish));
    done.reset();
    const TSHA1Digest heldHash = held->Record().BrenmoorHash;

    std::promise<void> answered;
    auto commands = [&] {
        EXPECT_EQ(manager.FindTaskByHash(heldHash), held);
        TDownTaskParam fresh = link("fresh.bin", 3000, 4);
        EXPECT_TRUE(manager.AddDownTask(fresh, ""));
        EXPECT_EQ(fresh.AddResult, 0);
        TDownTaskParam address = urlRecord(dir.File("down"), "http://127.0.0.1:9/address.bin", "address.bin");
        EXPECT_TRUE(manager.AddDownTask(address, ""));
        EXPECT_EQ(address.AddResult, 0);
        TDownTaskParam package = link("package.exe", 3000, 5);
        package.DownType = 1;
        EXPECT_TRUE(manager.AddDownTask(package, ""));
        EXPECT_EQ(manager.MoveTask(heldHandle, 3), manager.TaskCount() - 1);
        EXPECT_EQ(manager.ImportTask(heldIndex), manager.TaskCount() - 1);
        manager.DeleteDownTask(other, true);
        manager.ClearFinishedTasks();
        answered.set_value();
    };
    held->Lock();
    std::future<void> allAnswered = answered.get_future();
    {
        test::ScopedThreads threads([&] { held->Unlock(); });
        threads.Start(commands);
        EXPECT_EQ(allAnswered.wait_for(60s), std::future_status::ready);
    }
    EXPECT_EQ(taskNames(), (std::vector<std::string>{"fresh.bin", "address.bin", "package.exe", "held.bin"}));
    EXPECT_TRUE(manager.WaitSettled());
}

TEST_F(TaskManagerTest, FinishedAndVerifyingTasksLeaveTheListAtTheRightMoment) {
    // A finished task whose file is gone is downloaded anew when its content hash is added again.
    TDownTaskParam p = link("gone.bin", 3000, 1);
    auto finished = manager.AddDownTask(p, "");
    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished->Move(TTaskEvent::AllData) && finished->Move(TTaskEvent::Finish));
    TDownTaskParam again = link("gone.bin", 3000, 1);
    auto fresh = manager.AddDownTask(again, "");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, finished);
    EXPECT_EQ(again.AddResult, 0);
    EXPECT_EQ(manager.TaskCount(), 1);
    EXPECT_EQ(deleted.load(), 1);

    // Clearing takes finished tasks out; others stay.
    ASSERT_TRUE(fresh->Move(TTaskEvent::AllData) && fresh->Move(TTaskEvent::Finish));
    addStopped("stays.bin", 2);
    manager.ClearFinishedTasks();
    EXPECT_EQ(taskNames(), std::vector<std::string>{"stays.bin"});
    EXPECT_EQ(deleted.load(), 2);

    // Deleted while verifying: only flagged; once its finish step has run, the scheduler drops it.
    auto verifying = manager.TaskByIndex(0);
    ASSERT_TRUE(verifying->Move(TTaskEvent::Start) && verifying->Move(TTaskEvent::AllData));
    manager.DeleteDownTask(manager.TaskHandle(*verifying), true);
    EXPECT_EQ(manager.TaskCount(), 1);
    EXPECT_TRUE(verifying->DeletedWhileVerifying());
    manager.Pump();
    EXPECT_EQ(manager.TaskCount(), 1);
    verifying->Move(TTaskEvent::Remove);  // what its finish step leaves
    manager.Pump();
    EXPECT_EQ(manager.TaskCount(), 0);
    EXPECT_EQ(deleted.load(), 3);
}

// ---- The running limit.

TEST_F(TaskManagerTest, TheRunningLimitMakesTasksWaitAndStartsThemInListOrder) {
    manager.SetMaxDownTaskCount(2);
    std::vector<std::shared_ptr<TDownTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        TDownTaskParam p = link("r" + std::to_string(i) + ".bin", 3000, uint8_t(i + 1));
        tasks.push_back(manager.AddDownTask(p, ""));
        ASSERT_TRUE(tasks.back());
    }
    EXPECT_EQ(tasks[0]->State(), tsConnecting);
    EXPECT_EQ(tasks[1]->State(), tsConnecting);
    EXPECT_EQ(tasks[2]->State(), tsWaiting);
    EXPECT_EQ(tasks[3]->State(), tsWaiting);
    EXPECT_FALSE(tasks[2]->FilesCreated());
    EXPECT_EQ(manager.RunningCount(), 2);

    manager.StopDownTask(manager.TaskHandle(*tasks[0]));
    manager.Pump();
    manager.Pump();
    EXPECT_EQ(tasks[2]->State(), tsConnecting);
    EXPECT_TRUE(tasks[2]->FilesCreated());
    EXPECT_EQ(tasks[3]->State(), tsWaiting);
    EXPECT_EQ(manager.RunningCount(), 2);

    // Lowering the limit stops the running tasks nearest the end and sets them waiting.
    manager.SetMaxDownTaskCount(1);
    EXPECT_EQ(tasks[1]->State(), tsConnecting);
    EXPECT_EQ(tasks[2]->State(), tsWaiting);
    manager.SetMaxDownTaskCount(15);
    EXPECT_EQ(manager.MaxDownTaskCount(), 10);
}

// Adds that arrive together (a pasted list, sent at once) share the list's writes: while the writer is
// held up they queue, and the whole queue goes in one write with the indexes of the tasks that wait
// for a slot. Each add is answered only once its line and its index are on disk.
TEST_F(TaskManagerTest, AddsArrivingTogetherShareAWriteAndEachIsAnsweredOnceItsLineIsOnDisk) {
    manager.SetMaxDownTaskCount(1);
    constexpr int kAdds = 12;
    // Shared with the answers: one may come after a failed check has left this scope.
    struct TAnswers {
        std::vector<std::promise<bool>> Kept = std::vector<std::promise<bool>>(kAdds);
        std::vector<std::atomic<bool>> OnDisk = std::vector<std::atomic<bool>>(kAdds);
    };
    auto answers = std::make_shared<TAnswers>();
    const std::string list = listFile();
    const uint64_t writesBefore = manager.TaskListWrites();
    {
        std::lock_guard hold(manager.DownListLock());
        for (int i = 0; i < kAdds; ++i) {
            TDownTaskParam p = link("t" + std::to_string(i) + ".bin", 3000, uint8_t(i + 1));
            uint32_t handle = 0;
            const std::string index = p.IndexFileName;
            EXPECT_TRUE(manager.AddDownTaskThen(p, "", handle, [answers, i, index, list](bool kept) {
                const auto listed = ReadTaskList(list);
                answers->OnDisk[size_t(i)] =
                    std::find(listed.begin(), listed.end(), index) != listed.end() && fs::exists(index);
                answers->Kept[size_t(i)].set_value(kept);
            }));
        }
    }
    for (int i = 0; i < kAdds; ++i) {
        auto kept = answers->Kept[size_t(i)].get_future();
        ASSERT_EQ(kept.wait_for(30s), std::future_status::ready) << i;
        EXPECT_TRUE(kept.get()) << i;
        EXPECT_TRUE(answers->OnDisk[size_t(i)]) << i;
    }
    // The one the writer took before it was held up, then all the others together.
    EXPECT_LE(manager.TaskListWrites() - writesBefore, 2u);
    EXPECT_EQ(lines().size(), size_t(kAdds));
}

// A client may start and stop a task far faster than a stop settles (its index is saved and synced).
// While the first stop's save is held up, a long run of starts and stops queues one more settler job,
// not one a stop; the last stop settles them all.
TEST_F(TaskManagerTest, StartsAndStopsWhileAStopSettlesQueueOneJob) {
    TDownTaskParam p = link("flood.bin", 300000, 9);
    auto task = manager.AddDownTask(p, "");
    ASSERT_TRUE(task);
    const uint32_t handle = manager.TaskHandle(*task);
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, release = false;
    task->Storage().BeforeIndexReplace = [&] {
        std::unique_lock l(lock);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait_for(l, 60s, [&] { return release; });
    };
    manager.StopDownTask(handle);
    {
        std::unique_lock l(lock);
        ASSERT_TRUE(changed.wait_for(l, 30s, [&] { return held; }));
    }
    size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        manager.StartDownTask(handle);
        manager.StopDownTask(handle);
        most = std::max(most, manager.SettlerPending());
    }
    EXPECT_LE(most, 2u);
    {
        std::lock_guard l(lock);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(manager.WaitSettled());
    EXPECT_EQ(manager.SettlerPending(), 0u);
    EXPECT_EQ(task->State(), tsStopped);
    task->Storage().BeforeIndexReplace = nullptr;
}

TEST(TaskManagerSetters, BandwidthLimitsAreStoredAsTheServiceExpects) {
    TTaskManager manager;
    const std::vector<std::pair<int32_t, int32_t>> up{{5, 10}, {1, 10}, {10, 10}, {11, 11}, {0, 0}, {-4, 0}};
    for (auto [given, stored] : up) {
        manager.SetMaxUpBandwide(given);
        EXPECT_EQ(manager.MaxUpBandwide(), stored) << given;
    }
    const std::vector<std::pair<int32_t, int32_t>> down{{-1, 0}, {0, 0}, {2048, 2048}};
    for (auto [given, stored] : down) {
        manager.SetMaxDownBandwide(given);
        EXPECT_EQ(manager.MaxDownBandwide(), stored) << given;
    }
    manager.SetMaxDownBandwide(0);
    manager.SetMaxUpBandwide(0);
    manager.ResetBandwidthBudgets();
    EXPECT_EQ(manager.DownloadBudget().load(), INT32_MAX);
    EXPECT_EQ(manager.UploadBudget().load(), INT32_MAX);
}

// ---- The list file: delete, move, import, reload.

TEST_F(TaskManagerTest, DeleteRemovesTheLineAndWithTheFlagTheIndexAndTemporaryFile) {
    for (bool withFiles : {true, false}) {
        SCOPED_TRACE(withFiles);
        const std::string name = withFiles ? "del1.bin" : "del2.bin";
        const uint32_t handle = addStopped(name, withFiles ? 1 : 2);
        ASSERT_TRUE(fs::exists(down("_tmp_" + name)));
        ASSERT_EQ(lines().size(), 1u);
        const int before = deleted.load();
        manager.DeleteDownTask(handle, withFiles);
        EXPECT_EQ(deleted.load(), before + 1);
        // The delete answers at once; its files go on the settler.
        EXPECT_TRUE(manager.WaitSettled());
        EXPECT_EQ(manager.TaskCount(), 0);
        EXPECT_TRUE(lines().empty());
        EXPECT_EQ(fs::exists(down(name + ".sdd")), !withFiles);
        EXPECT_EQ(fs::exists(down("_tmp_" + name)), !withFiles);
        manager.DeleteDownTask(handle, true);  // no longer listed: nothing happens
        EXPECT_EQ(deleted.load(), before + 1);
    }
}

TEST_F(TaskManagerTest, MovingATaskMovesItsLineAndAlwaysRewritesTheFile) {
    struct Case {
        int task;
        uint32_t direction;
        int32_t index;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        {1, 0, 0, {"B", "A", "C"}}, {1, 1, 2, {"A", "C", "B"}}, {2, 2, 0, {"C", "A", "B"}},
        {0, 3, 2, {"B", "C", "A"}}, {0, 0, 0, {"A", "B", "C"}}, {2, 1, 2, {"A", "B", "C"}},
        {1, 7, 1, {"A", "B", "C"}},
    };
    std::vector<uint32_t> handles;
    for (const char* name : {"A", "B", "C"})
        handles.push_back(addStopped(name, uint8_t(name[0])));
    auto indexes = [&](const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& n : names)
            out.push_back(down(n + ".sdd"));
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.task) + " dir " + std::to_string(c.direction));
        fs::remove(listFile());
        WriteTaskList(listFile(), indexes({"A", "B", "C"}));
        // Put the tasks back in A B C order.
        for (int i = 2; i >= 0; --i)
            manager.MoveTask(handles[size_t(i)], 2);
        // A move answers once its change is queued; the writer puts it on disk.
        manager.WaitSettled();
        fs::remove(listFile());
        if (c.direction <= 3) WriteTaskList(listFile(), indexes({"A", "B", "C"}));
        EXPECT_EQ(manager.MoveTask(handles[size_t(c.task)], c.direction), c.index);
        EXPECT_EQ(taskNames(), c.order);
        manager.WaitSettled();
        // The file is written even when nothing moved (an empty list when there was none).
        ASSERT_TRUE(fs::exists(listFile()));
        EXPECT_EQ(lines(), c.direction <= 3 ? indexes(c.order) : std::vector<std::string>{});
    }
    EXPECT_EQ(manager.MoveTask(12345, 0), -1);
}

TEST_F(TaskManagerTest, ImportTakesAnIndexOnceAndWaitsWhenNoSlotIsFree) {
    EXPECT_EQ(manager.ImportTask(down("missing.sdd")), -1);
    std::string index;
    {
        TTaskManager other;
        other.SetDownListFileName(dir.File("other/DownTask.lst"));
        TDownTaskParam p = link("imp.bin", 5000, 7);
        auto task = other.AddDownTask(p, "");
        ASSERT_TRUE(task);
        task->Stop();
        index = p.IndexFileName;
    }
    manager.SetMaxDownTaskCount(1);
    addStopped("running.bin", 8);
    manager.StartDownTask(manager.TaskHandle(*manager.TaskByIndex(0)));
    ASSERT_EQ(manager.RunningCount(), 1);
    EXPECT_EQ(manager.ImportTask(index), 1);
    EXPECT_EQ(manager.ImportTask(index), 1);
    EXPECT_EQ(manager.TaskCount(), 2);
    EXPECT_EQ(manager.TaskByIndex(1)->State(), tsWaiting);
    EXPECT_EQ(manager.TaskByIndex(1)->Record().FileName, "imp.bin");
    writeText(down("junk.sdd"), "not an index");
    EXPECT_EQ(manager.ImportTask(down("junk.sdd")), -1);
}

// An index is what a person may be handed: one that names any file but its own temporary file beside
// it is refused (the file left as it was), and so is what is not a regular file (a FIFO would hang).
TEST_F(TaskManagerTest, HostileIndexesAreRefusedOnImport) {
    const std::string victim = dir.File("victim.txt");
    writeText(victim, "precious");
    ::chmod(victim.c_str(), 0600);
    fs::create_directories(down(""));
    auto writeIndex = [&](const std::string& path, const std::string& dest, const std::string& temp) {
        TTaskIndex index;
        index.Header.FileSize = 3000;
        index.Header.FileName = NameOf(dest);
        index.Header.DestFileName = dest;
        index.Header.TempFileName = temp;
        index.Header.MainUrl = "http://127.0.0.1:9/" + NameOf(dest);
        TFileLayout layout;
        TFileLayout::ForSize(3000, layout);
        const std::vector<uint8_t> bytes = EncodeTaskIndex(index, layout);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the index path to import
        bool accepted;
    };
    const std::vector<Case> cases{
        {"temporary file is another file",
         [&] {
             writeIndex(down("a.bin.sdd"), down("a.bin"), victim);
             return down("a.bin.sdd");
         },
         false},
        {"temporary file in another folder",
         [&] {
             writeIndex(down("b.bin.sdd"), down("b.bin"), dir.File("_tmp_b.bin"));
             return down("b.bin.sdd");
         },
         false},
        {"destination elsewhere",
         [&] {
             writeIndex(down("c.bin.sdd"), dir.File("c.bin"), down("_tmp_c.bin"));
             return down("c.bin.sdd");
         },
         false},
        {"temporary file is a link",
         [&] {
             writeIndex(down("d.bin.sdd"), down("d.bin"), down("_tmp_d.bin"));
             fs::create_symlink(victim, down("_tmp_d.bin"));
             return down("d.bin.sdd");
         },
         false},
        {"a FIFO",
         [&] {
             ::mkfifo(down("e.bin.sdd").c_str(), 0600);
             return down("e.bin.sdd");
         },
         false},
        {"a relative path", [&] { return std::string("down/a.bin.sdd"); }, false},
        {"a destination named ..",
         [&] {
             writeIndex(down("up.sdd"), down(".."), down("_tmp_.."));
             return down("up.sdd");
         },
         false},
        {"a destination named .",
         [&] {
             writeIndex(down("here.sdd"), down("."), down("_tmp_."));
             return down("here.sdd");
         },
         false},
        {"a header naming 2 TiB over a body of hundreds of megabytes",
         [&] {
             writeIndex(down("huge.bin.sdd"), down("huge.bin"), down("_tmp_huge.bin"));
             TTaskIndexHeader header;
             header.FileSize = int64_t(2) << 40;
             header.FileName = "huge.bin";
             header.DestFileName = down("huge.bin");
             header.TempFileName = down("_tmp_huge.bin");
             std::vector<uint8_t> head(static_cast<size_t>(kTaskIndexHeaderSize));
             WriteTaskIndexHeader(header, head.data());
             std::ofstream(down("huge.bin.sdd"), std::ios::binary)
                 .write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
             fs::resize_file(down("huge.bin.sdd"), 276ull << 20);  // sparse: no disk is used
             return down("huge.bin.sdd");
         },
         false},
        {"its own files",
         [&] {
             writeIndex(down("ok.bin.sdd"), down("ok.bin"), down("_tmp_ok.bin"));
             return down("ok.bin.sdd");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        // Run aside, so a hang shows as a failure instead of stopping the suite.
        auto imported = std::async(std::launch::async, [&] { return manager.ImportTask(path); });
        ASSERT_EQ(imported.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(imported.get() >= 0, c.accepted);
    }
    EXPECT_EQ(readText(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(manager.TaskCount(), 1);
}

// Removing a task with its files never follows a link put in place of its temporary file: the link
// goes, the file it points to keeps its bytes and its mode.
TEST_F(TaskManagerTest, RemovingWithFilesDoesNotFollowALink) {
    const std::string victim = dir.File("victim.txt");
    writeText(victim, "precious");
    ::chmod(victim.c_str(), 0600);
    const uint32_t handle = addStopped("linked.bin", 9);
    ASSERT_TRUE(fs::exists(down("_tmp_linked.bin")));
    fs::remove(down("_tmp_linked.bin"));
    fs::create_symlink(victim, down("_tmp_linked.bin"));
    manager.DeleteDownTask(handle, true);
    EXPECT_TRUE(manager.WaitSettled());
    EXPECT_FALSE(fs::exists(fs::symlink_status(down("_tmp_linked.bin"))));
    EXPECT_EQ(readText(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A download folder that is not there at start (a disk not mounted yet: the folder missing, or an
// empty mount point) keeps its lines: the task shows failed with the reason, and it is read from its
// index when started after the files are back. Only the person removes it.
TEST_F(TaskManagerTest, ATaskWhoseFilesAreMissingAtStartIsKeptAndComesBackWithThem) {
    for (const bool mountPoint : {false, true}) {
        SCOPED_TRACE(mountPoint ? "empty mount point" : "folder missing");
        const std::string disk = dir.File(mountPoint ? "mount" : "disk");
        const std::string away = dir.File(mountPoint ? "mount-away" : "disk-away");
        const std::string name = mountPoint ? "mounted.bin" : "away.bin";
        std::string index;
        {
            TTaskManager first;
            first.SetDownListFileName(listFile());
            TDownTaskParam p = linkRecord(disk, name, 5000, mountPoint ? 4 : 3);
            auto task = first.AddDownTask(p, "");
            ASSERT_TRUE(task);
            task->Stop();
            index = p.IndexFileName;
            ASSERT_TRUE(first.WaitSettled());
        }
        fs::rename(disk, away);
        if (mountPoint) fs::create_directories(disk);
        // A service of its own each time: one process never shares its data folder with another.
        auto m = std::make_unique<TTaskManager>();
        m->SetDownListFileName(listFile());
        m->SetActive(true);
        ASSERT_EQ(m->TaskCount(), 1);
        auto task = m->TaskByIndex(0);
        EXPECT_EQ(task->State(), tsFailed);
        EXPECT_FALSE(task->ErrorText().empty());
        EXPECT_EQ(task->Record().FileName, name);
        const std::string address = linkRecord(disk, name, 5000, mountPoint ? 4 : 3).MainUrl;
        EXPECT_EQ(task->Record().MainUrl, address);
        const uint32_t handle = m->TaskHandle(*task);
        m->StartDownTask(handle);  // still missing: stays as it is
        EXPECT_EQ(task->State(), tsFailed);
        m->StopDownTask(handle);
        EXPECT_EQ(lines(), std::vector<std::string>{index});
        // Nothing was written in its place.
        EXPECT_TRUE(mountPoint ? fs::is_empty(disk) : !fs::exists(disk));
        // Kept over another start while still missing.
        m->SetActive(false);
        m->SetActive(true);
        ASSERT_EQ(m->TaskCount(), 1);
        task = m->TaskByIndex(0);
        EXPECT_EQ(lines(), std::vector<std::string>{index});
        EXPECT_EQ(task->Record().MainUrl, address);

        fs::remove_all(disk);
        fs::rename(away, disk);
        m->StartDownTask(m->TaskHandle(*task));
        EXPECT_TRUE(task->FilesCreated());
        EXPECT_NE(task->State(), tsFailed);
        EXPECT_EQ(task->Record().FileSize, 5000);
        EXPECT_EQ(lines(), std::vector<std::string>{index});
        m->DeleteDownTask(m->TaskHandle(*task), false);
        ASSERT_TRUE(m->WaitSettled());
        EXPECT_TRUE(lines().empty());
        m->SetActive(false);
    }
}

// An old index declares the largest size the block map counts yet holds a few blocks: the start costs
// what it holds. Converted and loaded, the task's block and segment state takes a few kilobytes, and
// the whole start allocates far below the hundreds of megabytes a map of every block would take.
TEST_F(TaskManagerTest, AnOldIndexOfTheLargestSizeStartsAtTheCostOfWhatItHolds) {
    test::LegacyTask old;
    old.FileName = "huge.bin";
    old.FileSize = "2199023254528";  // 2^31 - 1 blocks
    old.BrenmoorHash = std::string(40, 'B');
    old.MainUrl = "http://127.0.0.1:1/huge.bin";
    old.DestFileName = down("huge.bin");
    old.TempFileName = down("huge.bin.tmp");
    old.TaskType = "1";
    old.DownType = "1";
    old.DownFinishExec = "false";
    old.BockStatus = "FF01";  // blocks 0-8
    old.BlockHash = std::string(40, 'A');
    const std::string index = down("huge.bin.sdd");
    writeText(index, test::TaskIndexXml(old));
    writeText(old.TempFileName, std::string(10240, 'x'));  // what the old version had written
    ASSERT_TRUE(WriteTaskList(listFile(), {index}));

    TFileLayout layout;
    ASSERT_TRUE(TFileLayout::ForSize(2199023254528, layout));
    // The first start converts the index, the second reads the one the first saved at its stop.
    for (const char* start : {"first start", "later start"}) {
        SCOPED_TRACE(start);
        // Bounded by what it allocates and by its peak: what was read whole and dropped counts too.
        const int64_t before = test::AllocatedBytes();
        const int64_t resident = test::ResidentBytes();
        ASSERT_TRUE(test::ResetPeakResident());
        manager.SetActive(true);
        ASSERT_EQ(manager.TaskCount(), 1);
        auto task = manager.TaskByIndex(0);
        EXPECT_LT(test::AllocatedBytes() - before, int64_t(50) << 20);
        EXPECT_LT(test::PeakResidentBytes() - resident, int64_t(50) << 20);
        task->Lock();
        TFileManager& storage = task->Storage();
        EXPECT_EQ(storage.Layout().Blocks, layout.Blocks);
        EXPECT_LT(storage.StateBytes(), int64_t(1) << 20);
        // What the index held is there: nine blocks and the first segment's hash.
        EXPECT_EQ(storage.ReceivedBlocks(), 9);
        EXPECT_EQ(storage.BlockState(8), TFileManager::kBlockReceived);
        EXPECT_EQ(storage.BlockState(9), 0);
        EXPECT_TRUE(storage.IsBlockOnDisk(0));
        EXPECT_FALSE(storage.IsBlockOnDisk(layout.Blocks - 1));
        TSHA1Digest hash{};
        hash.fill(0xAA);
        EXPECT_EQ(storage.Segment(0).ComputedHash, hash);
        EXPECT_EQ(storage.SegmentState(layout.Segments - 1), TFileManager::kSegmentFree);
        task->Unlock();
        task.reset();
        // The stop saves the index: as sparse as what it holds, written without a map of every block.
        const int64_t running = test::ResidentBytes();
        ASSERT_TRUE(test::ResetPeakResident());
        manager.SetActive(false);
        EXPECT_LT(test::PeakResidentBytes() - running, int64_t(50) << 20);
        struct stat st {};
        ASSERT_EQ(::stat(index.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, layout.IndexLength());
        EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(1) << 20);
    }
}

// A task whose folder is missing at start comes back by itself when the folder does: read from its
// index, in the state a start of the service gives it (started with the start-up setting, else
// stopped), or stopped when a person stopped it meanwhile; the missing folder's reason goes.
TEST_F(TaskManagerTest, ATaskWhoseFolderReturnsComesBackWithoutAStart) {
    struct Case {
        const char* name;
        bool autoStart;
        bool stoppedMeanwhile;
        bool running;  // else stopped
    };
    const std::vector<Case> cases{
        {"stopped at start", false, false, false},
        {"started at start", true, false, true},
        {"stopped by a person while missing", true, true, false},
    };
    manager.SetSchedulerSecond(200);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = dir.File("disk" + std::to_string(n));
        const std::string away = disk + "-away";
        const std::string name = "back" + std::to_string(n) + ".bin";
        {
            TTaskManager first;
            first.SetDownListFileName(listFile());
            TDownTaskParam p = linkRecord(disk, name, 5000, uint8_t(10 + n));
            auto task = first.AddDownTask(p, "");
            ASSERT_TRUE(task);
            task->Stop();
            ASSERT_TRUE(first.WaitSettled());
        }
        ++n;
        fs::rename(disk, away);
        manager.SetAutoStartOnActive(c.autoStart);
        manager.SetActive(true);
        ASSERT_EQ(manager.TaskCount(), 1);
        std::shared_ptr<TDownTask> task;
        {
            auto guard = manager.LockTaskList();
            task = manager.TaskByIndex(0);
        }
        ASSERT_EQ(task->State(), tsFailed);
        ASSERT_FALSE(task->ErrorText().empty());
        if (c.stoppedMeanwhile) manager.StopDownTask(manager.TaskHandle(*task));
        // Back only after the scheduler has had quiet seconds enough to sleep, were it not watching.
        // (The counts go on over the cases: an earlier case's scheduler may have slept after its task.)
        const uint64_t rests = manager.SchedulerRests();
        const uint64_t sleeps = manager.SchedulerSleeps();
        ASSERT_TRUE(test::PollUntil(
            [&] { return manager.SchedulerRests() >= rests + 4 || manager.SchedulerSleeps() > sleeps; },
            30s));
        EXPECT_EQ(manager.SchedulerSleeps(), sleeps);
        fs::rename(away, disk);
        // Its index is read back first, then it takes its state: the reason goes with that.
        EXPECT_TRUE(
            test::PollUntil([&] { return !task->IndexUnavailable() && task->ErrorText().empty(); }, 30s))
            << task->ErrorText();
        EXPECT_EQ(task->Record().FileSize, 5000);
        const uint8_t state = task->State();
        if (c.running)
            EXPECT_TRUE(state <= tsDownloading) << int(state);
        else
            EXPECT_EQ(state, tsStopped);
        manager.DeleteDownTask(manager.TaskHandle(*task), true);
        ASSERT_TRUE(manager.WaitSettled());
        EXPECT_TRUE(lines().empty());
        manager.SetActive(false);
    }
}

// After an unclean stop the tasks are listed at once and their data is checked after: the count is
// whole while the checks run, a start meanwhile makes the task wait, and it goes on once checked.
TEST_F(TaskManagerTest, AfterAnUncleanStopTasksAreListedWhileCheckedAndStartOnlyAfter) {
    {
        TTaskManager earlier;
        earlier.SetDownListFileName(listFile());
        for (auto [name, hash] : {std::pair{"a.bin", 1}, {"b.bin", 2}}) {
            TDownTaskParam p = link(name, 300000, uint8_t(hash));
            auto task = earlier.AddDownTask(p, "");
            ASSERT_TRUE(task && p.AddResult == 0) << name;
            task->Stop();
        }
        ASSERT_TRUE(earlier.WaitSettled());
    }
    writeText(listFile() + ".running", "");  // as a killed run leaves it
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool letGo = false;
    const auto letChecksGo = [&] {
        if (!std::exchange(letGo, true)) release.set_value();
    };
    std::atomic<int> checks{0};
    manager.BeforeLoadCheck = [&](TDownTask&) {
        ++checks;
        released.wait();
    };
    test::ScopedThreads threads(letChecksGo);
    threads.Start([&] { manager.SetActive(true); });
    ASSERT_TRUE(test::PollUntil([&] { return checks.load() == 1; }, 30s));
    EXPECT_EQ(manager.TaskCount(), 2);
    std::shared_ptr<TDownTask> task;
    {
        auto guard = manager.LockTaskList();
        task = manager.TaskByIndex(1);
    }
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->CheckPending());
    EXPECT_EQ(task->State(), tsStopped);
    manager.StartDownTask(manager.TaskHandle(*task));
    EXPECT_EQ(task->State(), tsWaiting);
    letChecksGo();
    threads.Join();
    EXPECT_EQ(checks.load(), 2);
    EXPECT_FALSE(task->CheckPending());
    // Checked, it is started by the scheduler as any waiting task.
    EXPECT_TRUE(test::PollUntil([&] { return task->State() != tsWaiting; }, 30s)) << int(task->State());
    EXPECT_NE(task->State(), tsStopped);
}

// An activation leaves a marker beside the list that only a clean deactivation takes away: finding it
// at the next activation means the last run was cut short, and tasks check their data again.
TEST_F(TaskManagerTest, AMarkerLeftByTheLastRunMeansItDidNotStopCleanly) {
    manager.SetActive(true);
    EXPECT_FALSE(manager.RecheckAfterUncleanStop());
    EXPECT_TRUE(fs::exists(listFile() + ".running"));
    manager.SetActive(false);
    EXPECT_FALSE(fs::exists(listFile() + ".running"));
    writeText(listFile() + ".running", "");  // as a killed run leaves it
    manager.SetActive(true);
    EXPECT_TRUE(manager.RecheckAfterUncleanStop());
    manager.SetActive(false);
    manager.SetActive(true);
    EXPECT_FALSE(manager.RecheckAfterUncleanStop());
}

// The start-up sweep removes what an earlier run of this data folder made (its ledger says so) and no
// line claims: the files of an add whose line never made it, an index with data whose line went before
// its files did. Nothing else is touched, whatever its name: a person's files, files a task was
// removed without (they are the person's now), another data folder's tasks in the same folder, links.
TEST_F(TaskManagerTest, TheSweepRemovesOnlyWhatThisDataFolderMadeAndNoLineClaims) {
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    {
        // The earlier run of this data folder.
        TTaskManager earlier;
        earlier.SetDownListFileName(listFile());
        for (auto [name, hash] :
             {std::pair{"kept.bin", 1}, {"orphan.bin", 2}, {"gone.bin", 3}, {"mine.bin", 4}}) {
            TDownTaskParam p = link(name, 300000, uint8_t(hash));
            auto task = earlier.AddDownTask(p, "");
            ASSERT_TRUE(task && p.AddResult == 0) << name;
            if (std::string(name) == "gone.bin" || std::string(name) == "mine.bin")
                task->Storage().SetBlocksOnDisk(0, 4096);
            task->Stop();
        }
        // Removed without its files: they are the person's from now on.
        earlier.DeleteDownTask(earlier.TaskHandle(*earlier.TaskByIndex(3)), false);
        ASSERT_TRUE(earlier.WaitSettled());
        // A path it recorded that is a link by now.
        earlier.MakingFiles({down("_tmp_swapped.bin")});
        // A task of an address not resolved yet: named, its temporary file made (the name's claim).
        TDownTaskParam unresolved = urlRecord(dir.File("down"), "http://127.0.0.1:9/later.bin", "later.bin");
        ASSERT_TRUE(earlier.AddDownTask(unresolved, ""));
        ASSERT_EQ(unresolved.FileName, "later.bin");
        ASSERT_TRUE(earlier.WaitSettled());
    }
    // Another data folder's task took that temporary name meanwhile (its claim was gone: a person
    // removed it).
    ASSERT_TRUE(fs::remove(down("_tmp_later.bin")));
    writeText(down("_tmp_later.bin"), "another's data");
    // The kill: orphan.bin's line never made it, and gone.bin's line went before its files did.
    ASSERT_TRUE(WriteTaskList(listFile(), {down("kept.bin.sdd")}));
    writeText(down("kept.bin.sdd.tmp.Ab12Cd"), "torn save");
    writeText(down("orphan.bin.sdd.tmp.Zx90Cv"), "torn save");
    writeText(down("kept.bin.sdd.tmp.Qw56Er"), "a save of this run");
    {
        // Another data folder's tasks in the same download folder: one with its files, one waiting.
        TTaskManager other;
        other.SetDownListFileName(dir.File("other/DownTask.lst"));
        TDownTaskParam p = link("theirs.bin", 5000, 9);
        auto task = other.AddDownTask(p, "");
        ASSERT_TRUE(task && p.AddResult == 0);
        task->Stop();
        TDownTaskParam waiting = urlRecord(dir.File("down"), "http://127.0.0.1:9/w.bin", "waiting.bin");
        ASSERT_TRUE(other.AddDownTask(waiting, ""));
        ASSERT_TRUE(other.WaitSettled());
    }
    for (const char* name : {"_tmp_notes.txt", "_tmp_", "report.sdd.tmp.ABC123", "report.sdd", "notes.txt"})
        writeText(down(name), "the person's");
    fs::create_symlink(down("notes.txt"), down("_tmp_swapped.bin"));
    for (const char* name : {"kept.bin.sdd.tmp.Ab12Cd", "orphan.bin.sdd.tmp.Zx90Cv", "report.sdd.tmp.ABC123"})
        fs::last_write_time(down(name), old);

    manager.SetActive(true);
    struct Case {
        const char* name;
        bool stays;
    };
    const std::vector<Case> cases{
        {"kept.bin.sdd", true},
        {"_tmp_kept.bin", true},
        {"kept.bin.sdd.tmp.Ab12Cd", false},
        {"kept.bin.sdd.tmp.Qw56Er", true},
        {"orphan.bin.sdd", false},
        {"_tmp_orphan.bin", false},
        {"orphan.bin.sdd.tmp.Zx90Cv", false},
        {"gone.bin.sdd", false},
        {"_tmp_gone.bin", false},
        {"mine.bin.sdd", true},
        {"_tmp_mine.bin", true},
        {"theirs.bin.sdd", true},
        {"_tmp_theirs.bin", true},
        {"waiting.bin.sdd", true},
        {"later.bin.sdd", false},
        {"_tmp_later.bin", true},
        {"_tmp_notes.txt", true},
        {"_tmp_", true},
        {"report.sdd.tmp.ABC123", true},
        {"report.sdd", true},
        {"notes.txt", true},
        {"_tmp_swapped.bin", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(down(c.name))), c.stays) << c.name;
    EXPECT_EQ(readText(down("notes.txt")), "the person's");
    EXPECT_EQ(manager.TaskCount(), 1);
    // The ledger keeps what is still made and held, and forgets the rest.
    TTaskFileLedger ledger;
    ledger.Bind(dir.File("Data/") + TTaskFileLedger::kFileName);
    const std::vector<std::string> held = ledger.Earlier();
    EXPECT_EQ(std::set<std::string>(held.begin(), held.end()),
              (std::set<std::string>{down("kept.bin.sdd"), down("_tmp_kept.bin")}));
}

// On a file system without birth times (ext4 with 128-byte inodes) a freed inode goes to the next new
// file at once. A start never takes another data folder's file that got the inode of one this data
// folder made for its own leftover, nor a file whose identity cannot tell the two apart; its own
// leftovers still go.
TEST(TaskManagerSweep, AReusedInodeOnAFileSystemWithoutBirthTimesIsNotTakenForALeftover) {
    TempFolder dir;
    const int result = test::RunWithPrivateMounts([&] {
        const std::string disk = dir.File("disk");
        fs::create_directories(disk);
        if (!test::MountExt4Image(dir.File("ext4.img"), disk, "-I 128")) return test::kCannotMount;
        const std::string down = disk + "/down";
        const auto at = [&](const std::string& name) { return down + "/" + name; };
        const auto inode = [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
        };
        const std::string listA = dir.File("A/DownTask.lst");
        int code = 0;
        uint64_t madeByA = 0;
        {
            // A is killed during its adds: their files are made and recorded, their lines never written.
            TTaskManager a;
            a.SetDownListFileName(listA);
            for (const char* name : {"x.bin", "y.bin"}) {
                TDownTaskParam p = urlRecord(down, std::string("http://127.0.0.1:9/") + name, name);
                p.CreateTime = 46000.25;  // as the service stamps an add
                if (!a.AddDownTask(p, "") || p.AddResult != 0) code = 1;
            }
            // A file an earlier version recorded by its device and inode alone (it has no claim id).
            writeText(at("_tmp_z.bin"), "made by an earlier version");
            a.MakingFiles({at("_tmp_z.bin")}, nullptr, {DataFileIdentity(at("_tmp_z.bin"))});
            if (code == 0 && !a.WaitSettled()) code = 2;
            madeByA = inode(at("_tmp_x.bin"));
        }
        struct statx st {};
        if (code == 0 && (::statx(AT_FDCWD, at("_tmp_x.bin").c_str(), 0, STATX_BTIME, &st) != 0 ||
                          (st.stx_mask & STATX_BTIME)))
            code = 3;  // the image keeps birth times: nothing here would show the fault
        if (code == 0 && !WriteTaskList(listA, {})) code = 4;
        // The person deletes x's claim; another data folder adds the same name and gets its inode.
        fs::remove(at("_tmp_x.bin"));
        fs::remove(at("x.bin.sdd"));
        {
            TTaskManager b;
            b.SetDownListFileName(dir.File("B/DownTask.lst"));
            TDownTaskParam p = urlRecord(down, "http://127.0.0.1:9/x.bin", "x.bin");
            p.CreateTime = 46000.5;
            if (code == 0 &&
                (!b.AddDownTask(p, "") || p.AddResult != 0 || p.TempFileName != at("_tmp_x.bin")))
                code = 5;
            if (code == 0 && !b.WaitSettled()) code = 6;
        }
        if (code == 0 && inode(at("_tmp_x.bin")) != madeByA) code = 7;  // the inode was not given again
        writeText(at("_tmp_x.bin"), "B's data");
        {
            TTaskManager again;
            again.SetDownListFileName(listA);
            again.SetActive(true);
            again.SetActive(false);
        }
        if (code == 0 && (readText(at("_tmp_x.bin")) != "B's data" || !fs::exists(at("x.bin.sdd")))) code = 8;
        if (code == 0 && readText(at("_tmp_z.bin")) != "made by an earlier version") code = 9;
        if (code == 0 && (fs::exists(at("_tmp_y.bin")) || fs::exists(at("y.bin.sdd")))) code = 10;
        ::umount2(disk.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot make and mount an ext4 image here";
    EXPECT_EQ(result, 0);
}

// Files are made only once the ledger holds them; a ledger that cannot take them says why, and only a
// full data folder reads as a full disk.
TEST(TaskManagerLedger, FilesThatCannotBeRecordedSayWhy) {
    const int result = test::RunWithPrivateMounts([] {
        TempFolder dir;
        const std::string full = dir.File("full");
        const std::string taken = dir.File("taken");
        fs::create_directories(full);
        // A folder where the ledger's file goes.
        fs::create_directories(taken + "/" + TTaskFileLedger::kFileName + "/inside");
        if (!test::MountSmallFileSystem(full, "64k")) return test::kCannotMount;
        {
            std::ofstream filler(full + "/filler", std::ios::binary);
            const std::vector<char> block(1024, 'f');
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
        }
        struct Case {
            std::string folder;
            int error;
            const char* text;
        };
        int code = 0;
        int n = 0;
        for (const Case& c : {Case{taken, EISDIR, kWriteFailedText}, Case{full, ENOSPC, kDiskFullText}}) {
            ++n;
            TTaskManager m;
            m.SetDownListFileName(c.folder + "/DownTask.lst");
            TStorageError error;
            if (m.MakingFiles({c.folder + "/_tmp_a.bin"}, &error)) code = 10 * n + 1;
            if (code == 0 && error.Errno != c.error) code = 10 * n + 2;
            if (code == 0 && std::string(error.PersonText()) != c.text) code = 10 * n + 3;
            if (code == 0 && error.Path != c.folder + "/" + TTaskFileLedger::kFileName) code = 10 * n + 4;
        }
        ::umount(full.c_str());
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

TEST_F(TaskManagerTest, A101TaskListIsSavedAndReloadedInOrderAndDeadLinesGo) {
    std::vector<std::string> names;
    for (int i = 0; i < 101; ++i) {
        names.push_back("t" + std::to_string(i) + ".bin");
        addStopped(names.back(), uint8_t(i + 1), 2000 + i);
    }
    ASSERT_EQ(lines().size(), 101u);
    manager.MoveTask(manager.TaskHandle(*manager.TaskByIndex(100)), 2);
    std::rotate(names.begin(), names.end() - 1, names.end());
    manager.SetActive(true);
    manager.SetActive(false);
    EXPECT_EQ(manager.TaskCount(), 0);
    EXPECT_EQ(deleted.load(), 101);

    fs::remove(down("t50.bin.sdd"));
    names.erase(std::find(names.begin(), names.end(), "t50.bin"));
    TTaskManager reloaded;
    reloaded.SetDownListFileName(listFile());
    reloaded.SetActive(true);
    ASSERT_EQ(reloaded.TaskCount(), 100);
    for (int32_t i = 0; i < 100; ++i) {
        auto task = reloaded.TaskByIndex(i);
        EXPECT_EQ(task->Record().FileName, names[size_t(i)]);
        EXPECT_EQ(task->State(), tsStopped);  // not started: AutoStartOnActive is off
    }
    std::vector<std::string> expected;
    for (const auto& n : names)
        expected.push_back(down(n + ".sdd"));
    EXPECT_EQ(lines(), expected);
    const std::string text = readText(listFile());
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(text.find(".sdd\r\n"), std::string::npos);
    reloaded.SetActive(false);
}

// The list is replaced whole: a process killed while it rewrites the list leaves the old or the new
// one, never a torn one. No thread runs in this process when it forks.
TEST(TaskManagerCrash, AListKilledWhileBeingRewrittenIsWholeAfterwards) {
    TempFolder dir;
    const std::string list = dir.File("Data/DownTask.lst");
    std::set<std::string> expected;
    for (int i = 0; i < 8; ++i)
        expected.insert(dir.File("down/k" + std::to_string(i) + ".bin.sdd"));
    for (int round = 0; round < 6; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            TTaskManager m;
            m.SetDownListFileName(list);
            m.SetActive(true);
            std::vector<uint32_t> handles;
            for (int i = 0; i < 8; ++i) {
                const std::string name = "k" + std::to_string(i) + ".bin";
                if (round == 0) {
                    TDownTaskParam p = linkRecord(dir.File("down"), name, 3000, uint8_t(i + 1));
                    auto task = m.AddDownTask(p, "");
                    if (!task) ::_exit(2);
                    task->Stop();
                }
            }
            for (int i = 0; i < m.TaskCount(); ++i)
                handles.push_back(m.TaskHandle(*m.TaskByIndex(i)));
            if (handles.size() != 8) ::_exit(3);
            const char c = 1;
            (void)!::write(ready[1], &c, 1);
            for (uint32_t n = 0;; ++n)
                m.MoveTask(handles[n % 8], n % 4);
        }
        ::close(ready[1]);
        char c = 0;
        pollfd readable{ready[0], POLLIN, 0};
        const bool told = ::poll(&readable, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));  // a moment to kill it in
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(told) << "child status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string text = readText(list);
        ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
        ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
        const std::vector<std::string> read = ReadTaskList(list);
        EXPECT_EQ(read.size(), 8u);
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()), expected) << "round " << round;
    }
}

// Every add answered is on disk: a service killed the moment an add returns brings back the tasks
// whose address was still unresolved and those that waited for a slot (with what was known: address,
// folder and name), and the file-link tasks with their files. No thread runs here when it forks.
TEST(TaskManagerCrash, EveryAnsweredAddComesBackAfterAKill) {
    TempFolder dir;
    const std::string list = dir.File("Data/DownTask.lst");
    const std::string folder = dir.File("down");
    // Seven adds with a running limit of 5: two wait; the unresolvable addresses stay unresolved.
    const int kTasks = 7;
    for (int killAfter = 1; killAfter <= kTasks; killAfter += 3) {
        SCOPED_TRACE("killed after add " + std::to_string(killAfter));
        fs::remove_all(dir.File("Data"));
        fs::remove_all(folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TTaskManager m;
            m.SetDownListFileName(list);
            m.SetMaxDownTaskCount(5);
            for (int i = 0; i < killAfter; ++i) {
                const std::string name = "t" + std::to_string(i) + ".bin";
                TDownTaskParam p = i % 2 == 0 ? urlRecord(folder, "http://127.0.0.1:9/" + name, name)
                                              : linkRecord(folder, name, 5000, uint8_t(i + 1));
                auto task = m.AddDownTask(p, "");
                if (!task || p.AddResult != 0) ::_exit(2);
                // Running tasks take the slots, as the scheduler would start them.
                if (task->State() == tsInit) task->Move(TTaskEvent::Seek);
            }
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;

        TTaskManager again;
        again.SetDownListFileName(list);
        again.SetActive(true);
        std::set<std::string> names;
        std::vector<std::shared_ptr<TDownTask>> listed;
        {
            auto guard = again.LockTaskList();
            for (int32_t i = 0; i < again.TaskCount(); ++i)
                listed.push_back(again.TaskByIndex(i));
        }
        for (const auto& task : listed) {
            const TDownTaskParam r = task->Record();
            names.insert(r.FileName);
            EXPECT_EQ(r.DestFileName, folder + "/" + r.FileName);
            if (r.TaskType == 1) {
                EXPECT_EQ(r.MainUrl, "http://127.0.0.1:9/" + r.FileName);
            }
        }
        EXPECT_EQ(int(names.size()), killAfter);
        for (int i = 0; i < killAfter; ++i)
            EXPECT_TRUE(names.count("t" + std::to_string(i) + ".bin")) << i;
        again.SetActive(false);
    }
}

// The data folder is full while the download folder has room: a new task cannot be listed, so the add
// is refused (waiting for its answer or not) and leaves nothing behind, even when the service stops
// before there is room again; once there is room, adds are kept.
TEST(TaskManagerCrash, AFullDataFolderRefusesAddsAndLeavesNothingBehind) {
    TempFolder dir;
    const int result = test::RunWithPrivateMounts([&] {
        const std::string data = dir.File("Data");
        const std::string list = data + "/DownTask.lst";
        fs::create_directories(data);
        if (!test::MountSmallFileSystem(data, "64k")) return test::kCannotMount;
        int code = 0;
        {
            TTaskManager m;
            m.SetDownListFileName(list);
            // Added while there is room: its line and the ledger's first page are written.
            TDownTaskParam before =
                urlRecord(dir.File("down"), "http://127.0.0.1:9/before.bin", "before.bin");
            if (!m.AddDownTask(before, "") || before.AddResult != 0) code = 1;
            std::ofstream filler(data + "/filler", std::ios::binary);
            const std::vector<char> block(4096, 'f');
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
            filler.close();
            TDownTaskParam p = urlRecord(dir.File("down"), "http://127.0.0.1:9/full.bin", "full.bin");
            uint32_t handle = 1;
            if (m.AddDownTask(p, "", &handle) || handle != 0 || p.AddResult != 2) code = 2;
            // The command's way: answered without waiting, told afterwards that the line was not kept.
            // Shared: the answer may come after a failed check has left this scope.
            auto keptPromise = std::make_shared<std::promise<bool>>();
            TDownTaskParam q = linkRecord(dir.File("down"), "then.bin", 5000, 7);
            uint32_t thenHandle = 0;
            // Refused at once (its files could not be recorded) or once its line could not be written.
            const bool refusedAtOnce = !m.AddDownTaskThen(
                q, "", thenHandle, [keptPromise](bool kept) { keptPromise->set_value(kept); });
            auto kept = keptPromise->get_future();
            if (code == 0 && (kept.wait_for(30s) != std::future_status::ready || kept.get() != refusedAtOnce))
                code = 3;
            if (code == 0 && m.TaskCount() != 1) code = 4;
        }
        // The service stopped before there was room; now there is, and it starts again.
        fs::remove(data + "/filler");
        {
            TTaskManager m;
            m.SetDownListFileName(list);
            m.SetActive(true);
            if (code == 0 && (m.TaskCount() != 1 || ReadTaskList(list).size() != 1)) code = 5;
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(dir.File("down")))
                left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            // The listed task waits with its index and its name's claim (its temporary file, empty).
            if (code == 0 && left != std::vector<std::string>{"_tmp_before.bin", "before.bin.sdd"}) code = 6;
            TDownTaskParam p = urlRecord(dir.File("down"), "http://127.0.0.1:9/full.bin", "full.bin");
            if (code == 0 && (!m.AddDownTask(p, "") || p.AddResult != 0 || ReadTaskList(list).size() != 2))
                code = 7;
            m.SetActive(false);
        }
        ::umount2(data.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

// A task killed after it made its data file and before its first save with a size comes back with
// its address alone: the space its own data file holds already counts, so a file bigger than what is
// left beside it starts again and finishes.
TEST(TaskManagerCrash, ATaskKilledBeforeItsFirstSaveCountsTheSpaceItsDataFileHolds) {
    test::NginxServer nginx;
    const int64_t size = 3 * 1024 * 1024;
    test::WritePatternFile(nginx.www() / "big.bin", uint64_t(size));
    TempFolder dir;
    const std::string url = nginx.Url("/files/big.bin");
    const int result = test::RunWithPrivateMounts([&] {
        const std::string down = dir.File("down");
        const std::string list = dir.File("Data/DownTask.lst");
        fs::create_directories(down);
        if (!test::MountSmallFileSystem(down, "4m")) return test::kCannotMount;
        const pid_t child = ::fork();
        if (child < 0) return 90;
        if (child == 0) {
            ::setenv("SORREL_CRASH_AT", "files-made-before-save", 1);
            TTaskManager m;
            m.SetDownListFileName(list);
            m.SetActive(true);
            TDownTaskParam p = urlRecord(down, url, "big.bin");
            if (!m.AddDownTask(p, "") || p.AddResult != 0) ::_exit(2);
            m.StartAllTasks();
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline)
                m.MainThreadQueue().WaitAndDrain(5);
            ::_exit(3);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return 91;
        if (!WIFSIGNALED(status)) return 10 + (WIFEXITED(status) ? WEXITSTATUS(status) : 0);
        if (AvailableDiskSpace(down) >= size) return 20;  // the data file holds its space
        int code = 0;
        {
            std::atomic<int> finished{0};
            TTaskManager again;
            again.SetDownListFileName(list);
            again.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
            again.SetActive(true);
            if (again.TaskCount() != 1) code = 21;
            again.StartAllTasks();
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (code == 0 && finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
                again.MainThreadQueue().WaitAndDrain(5);
            if (code == 0 && finished.load() != 1) code = 22;
            again.SetActive(false);
        }
        if (code == 0 && !isPattern(down + "/big.bin", size)) code = 23;
        ::umount2(down.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

// The data and download folders share one disk, and it is full: a person deletes a download with its
// files to make room. The line's removal fits (the list's reserve is given back for it), the files go,
// and the task does not come back at the next start; the reserve is made again once there is room.
TEST(TaskManagerCrash, ADeleteWithFilesOnAFullDiskFreesItsFilesAndStaysDeleted) {
    TempFolder dir;
    const int result = test::RunWithPrivateMounts([&] {
        const std::string disk = dir.File("disk");
        fs::create_directories(disk);
        if (!test::MountSmallFileSystem(disk, "2m")) return test::kCannotMount;
        const std::string list = disk + "/Data/DownTask.lst";
        const std::string down = disk + "/down";
        const std::string reserve = disk + "/Data/" + TTaskListWriter::kReserveFile;
        int code = 0;
        {
            TTaskManager m;
            m.SetDownListFileName(list);
            uint32_t handles[2] = {};
            for (int i = 0; i < 2 && code == 0; ++i) {
                TDownTaskParam p = linkRecord(down, "f" + std::to_string(i) + ".bin", 300000, uint8_t(i + 1));
                auto task = m.AddDownTask(p, "");
                if (!task || p.AddResult != 0) code = 1;
                if (task) task->Stop();
                if (task) handles[i] = m.TaskHandle(*task);
            }
            if (code == 0 && !fs::exists(reserve)) code = 2;
            {
                std::ofstream filler(disk + "/filler", std::ios::binary);
                const std::vector<char> block(1024, 'f');
                while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
                }
            }
            if (code == 0) m.DeleteDownTask(handles[0], true);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (code == 0 && (ReadTaskList(list).size() != 1 || fs::exists(down + "/_tmp_f0.bin") ||
                                 fs::exists(down + "/f0.bin.sdd")))
                if (std::chrono::steady_clock::now() > deadline)
                    code = 3;
                else
                    std::this_thread::sleep_for(10ms);
            if (code == 0 && !fs::exists(down + "/_tmp_f1.bin")) code = 4;
            // Room came back with the files: the next write makes the reserve again.
            if (code == 0) m.DeleteDownTask(handles[1], false);
            while (code == 0 && !(ReadTaskList(list).empty() && fs::exists(reserve)))
                if (std::chrono::steady_clock::now() > deadline)
                    code = 5;
                else
                    std::this_thread::sleep_for(10ms);
            m.SetActive(false);
        }
        if (code == 0) {
            TTaskManager again;
            again.SetDownListFileName(list);
            again.SetActive(true);
            if (again.TaskCount() != 0) code = 6;
            again.SetActive(false);
        }
        ::umount2(disk.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

// A save outside the add that cannot be written (an index in a full download folder, an imported
// task's line in a full data folder) fails the task with the disk's reason; the writer tries again,
// and once there is room the task goes back to what it was, its line and index on disk.
TEST(TaskManagerCrash, AWriteThatFailsOutsideTheAddFailsTheTaskUntilItIsDone) {
    TempFolder dir;
    const int result = test::RunWithPrivateMounts([&] {
        const std::string data = dir.File("Data");
        const std::string down = dir.File("down");
        const std::string list = data + "/DownTask.lst";
        fs::create_directories(data);
        fs::create_directories(down);
        if (!test::MountSmallFileSystem(data, "64k") || !test::MountSmallFileSystem(down, "256k"))
            return test::kCannotMount;
        const auto fill = [](const std::string& folder) {
            std::ofstream filler(folder + "/filler", std::ios::binary);
            const std::vector<char> block(1024, 'f');
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
        };
        int code = 0;
        {
            TTaskManager m;
            m.SetDownListFileName(list);
            // A task that runs, whose index save finds the download folder full.
            TDownTaskParam p = linkRecord(down, "run.bin", 5000, 1);
            std::shared_ptr<TDownTask> task = m.AddDownTask(p, "");
            if (!task || p.AddResult != 0) code = 1;
            // A task removed without its files, imported again below.
            TDownTaskParam q = linkRecord(down, "imp.bin", 6000, 2);
            std::shared_ptr<TDownTask> kept = m.AddDownTask(q, "");
            if (!kept || q.AddResult != 0) code = 1;
            if (code == 0) {
                kept->Stop();
                m.DeleteDownTask(m.TaskHandle(*kept), false);
                kept.reset();
                if (!m.WaitSettled()) code = 2;
            }
            const uint8_t before = task ? task->State() : uint8_t(tsFailed);
            if (code == 0 && before > tsDownloading) code = 3;
            fill(down);
            if (code == 0) {
                task->UpdateTaskList(false, false);
                if (task->State() != tsFailed || task->ErrorText() != kDiskFullText) code = 4;
            }
            fs::remove(down + "/filler");
            // Back at work, its reason gone: the state and the reason change one after the other, so both
            // are waited for.
            const auto atWork = [](const TDownTask& t) {
                const uint8_t state = t.State();
                return state != tsFailed && state != tsStopped && t.ErrorText().empty();
            };
            if (code == 0 && !test::PollUntil([&] { return atWork(*task); }, 30s)) code = 5;

            fill(data);
            const int32_t at = code == 0 ? m.ImportTask(q.IndexFileName) : -1;
            std::shared_ptr<TDownTask> imported;
            if (at >= 0) {
                auto guard = m.LockTaskList();
                imported = m.TaskByIndex(at);
            }
            if (code == 0 && !imported) code = 7;
            if (code == 0 && (imported->State() != tsFailed || imported->ErrorText() != kDiskFullText))
                code = 8;
            fs::remove(data + "/filler");
            if (code == 0 && !test::PollUntil([&] { return ReadTaskList(list).size() == 2; }, 30s)) code = 9;
            if (code == 0 && !test::PollUntil([&] { return atWork(*imported); }, 30s)) code = 10;
            m.SetActive(false);
        }
        ::umount2(down.c_str(), MNT_DETACH);
        ::umount2(data.c_str(), MNT_DETACH);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

// ---- Datagrams and uploads.

class TRecordingManager : public TTaskManager {
public:
    void HandBlockToTask(TDownTask& task, uint32_t peerIp, uint16_t, const uint8_t* payload,
                         int32_t length) override {
        std::lock_guard guard(lock);
        TBlockDatagram d;
        DecodeBlockPayload(payload, length, d);
        handed.push_back({task.Record().FileName, d.Index});
        (void)peerIp;
        wake.notify_all();
    }
    void ManageTaskSources(TDownTask& task) override {
        if (manageCalls.fetch_add(1) == 0 && ThrowOnce) throw std::runtime_error("boom");
        if (Manage) TTaskManager::ManageTaskSources(task);
    }
    bool WaitHanded(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock);
        return wake.wait_for(guard, limit, [&] { return handed.size() >= count; });
    }
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::pair<std::string, int32_t>> handed;
    std::atomic<int> manageCalls{0};
    bool ThrowOnce = false;
    bool Manage = true;
};

std::vector<uint8_t> blockPayload(const TSHA1Digest& hash, uint8_t kind, int32_t index,
                                  size_t dataBytes = 1024) {
    TBlockDatagram d;
    d.Hash = hash;
    d.UserId = 77;
    d.Kind = kind;
    d.Index = index;
    d.Data.assign(dataBytes, 0x5A);
    const TBytes whole = EncodeBlockDatagram(d);
    return std::vector<uint8_t>(whole.begin() + 5, whole.end());
}

TEST(TaskManagerDatagrams, RawBlocksAreQueuedWithinTheirLimitsAndReachTheirTask) {
    TempFolder dir;
    TRecordingManager m;
    m.SetDownListFileName(dir.File("DownTask.lst"));
    TDownTaskParam p = linkRecord(dir.File("down"), "peer.bin", 300000, 0x31);
    ASSERT_TRUE(m.AddDownTask(p, ""));
    TDownTaskParam k = urlRecord(dir.File("down"), "http://127.0.0.1:9/k", "keyed.bin");
    k.FileSize = 300000;
    auto keyed = m.AddDownTask(k, "the key text");
    ASSERT_TRUE(keyed);
    keyed->CreateFiles();

    const auto good = blockPayload(p.BrenmoorHash, 1, 3);
    EXPECT_FALSE(m.QueueRawDatagram(good.data(), int32_t(good.size()), 0x0100007F, 7000));  // inactive
    m.SetMaxDownBandwide(1);  // one entry a second once the first second's budget is spent
    m.SetActive(true);
    std::vector<uint8_t> tooLong(1081, 0);
    EXPECT_FALSE(m.QueueRawDatagram(tooLong.data(), 1081, 0x0100007F, 7000));
    ASSERT_TRUE(m.QueueRawDatagram(good.data(), int32_t(good.size()), 0x0100007F, 7000));
    ASSERT_TRUE(m.WaitHanded(1));
    EXPECT_EQ(m.handed[0], (std::pair<std::string, int32_t>{"peer.bin", 3}));

    // Kind 2 names its task by the hash of the task's key text.
    const auto byKey = blockPayload(keyed->KeyHash(), 2, 5);
    // The budget of this second is spent by now or soon: the queue fills and then drops.
    int accepted = 0;
    for (int i = 0; i < 1200; ++i)
        accepted += m.QueueRawDatagram(byKey.data(), int32_t(byKey.size()), 0x0100007F, 7000) ? 1 : 0;
    EXPECT_GE(accepted, TTaskManager::kReceiveEntries - 2);
    EXPECT_LE(accepted, TTaskManager::kReceiveEntries + 2);
    ASSERT_TRUE(m.WaitHanded(2));
    EXPECT_EQ(m.handed[1], (std::pair<std::string, int32_t>{"keyed.bin", 5}));
    m.SetActive(false);
}

TEST(TaskManagerDatagrams, RawSendsWaitForTheUploadBudgetAndFramedOnesDoNot) {
    TTaskManager m;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::tuple<uint32_t, uint8_t, bool>> sent;  // address, first byte, framed
    m.OnUDPSendBuffer = [&](TTaskManager&, uint32_t ip, uint16_t, const uint8_t* bytes, int32_t,
                            bool framed) {
        std::lock_guard guard(lock);
        sent.emplace_back(ip, bytes[0], framed);
        wake.notify_all();
        return true;
    };
    TSessionIdentity me;
    me.OutsideIp = 0x0900000A;
    m.SetSessionIdentity(me, 1);
    m.SetMaxUpBandwide(10);
    m.ResetBandwidthBudgets();
    const uint32_t peer = 0x0100007F;
    for (uint8_t i = 0; i < 25; ++i)
        EXPECT_TRUE(m.SendRawDatagram(peer, 7000, &i, 1));
    uint8_t own = 200;
    m.SendRawDatagram(me.OutsideIp, 7000, &own, 1);  // our own outside address: outside the budget
    m.SendMessage(peer, 7000, &own, 1);
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(sent.size(), 12u);
        for (uint8_t i = 0; i < 10; ++i)
            EXPECT_EQ(std::get<1>(sent[i]), i);
        EXPECT_EQ(sent[10], std::make_tuple(me.OutsideIp, uint8_t(200), false));
        EXPECT_EQ(sent[11], std::make_tuple(peer, uint8_t(200), true));
    }
    // 15 wait; the queue holds 512 in all, and the rest are dropped.
    int queued = 0;
    for (int i = 0; i < 600; ++i)
        queued += m.SendRawDatagram(peer, 7000, &own, 1) ? 1 : 0;
    EXPECT_EQ(queued, TTaskManager::kSendEntries - 15);
    // The scheduler sends the waiting ones in order as the budget comes back each second.
    m.SetActive(true);
    std::unique_lock guard(lock);
    ASSERT_TRUE(wake.wait_for(guard, 10s, [&] { return sent.size() >= 12 + 15; }));
    for (uint8_t i = 10; i < 25; ++i)
        EXPECT_EQ(std::get<1>(sent[size_t(i) + 2]), i);
    guard.unlock();
    m.SetActive(false);
}

TEST(TaskManagerUploads, IdleUploadsGoAndDeactivationTellsEveryPeer) {
    TTaskManager m;
    TSessionIdentity me;
    me.UserId = 5;
    m.SetSessionIdentity(me, 1);
    std::vector<uint32_t> deletedHandles;
    std::vector<TBytes> messages;
    m.OnDeleteUpTask = [&](TTaskManager&, TUpTask& u) { deletedHandles.push_back(u.Handle); };
    m.OnUDPSendBuffer = [&](TTaskManager&, uint32_t, uint16_t, const uint8_t* b, int32_t n, bool framed) {
        if (framed) messages.emplace_back(b, b + n);
        return true;
    };
    auto upload = [](uint32_t lastActivity, uint8_t hashByte) {
        auto u = std::make_unique<TUpTask>();
        u->LastActivity = lastActivity;
        u->ContentHash.fill(hashByte);
        u->FileSize = 4096;
        u->PeerIp = 0x0100007F;
        u->PeerPort = 7001;
        return u;
    };
    const uint32_t now = GetTickCount();
    TUpTask* idle = m.AddUpload(upload(now - 10500, 1));
    TUpTask* fresh = m.AddUpload(upload(now + TUpTask::kFirstGraceMs, 2));
    ASSERT_TRUE(idle && fresh);
    EXPECT_NE(idle->Handle, fresh->Handle);
    const uint32_t idleHandle = idle->Handle;
    const uint32_t freshHandle = fresh->Handle;
    m.DropIdleUploads();
    EXPECT_EQ(deletedHandles, std::vector<uint32_t>{idleHandle});
    EXPECT_EQ(m.UploadCount(), 1);
    EXPECT_EQ(m.FindUpload(freshHandle), fresh);

    m.SetActive(true);
    m.SetActive(false);
    EXPECT_EQ(deletedHandles, (std::vector<uint32_t>{idleHandle, freshHandle}));
    ASSERT_EQ(messages.size(), 1u);
    TQueryFileReply reply;
    ASSERT_TRUE(DecodeQueryFileReply(messages[0].data(), int64_t(messages[0].size()), reply));
    EXPECT_EQ(reply.State, qsUploadClosed);
    EXPECT_EQ(reply.Hash[0], 2);
    EXPECT_EQ(reply.FileSize, 4096);
    EXPECT_EQ(reply.UserId, 5u);
}

// ---- The scheduler.

TEST(TaskManagerScheduler, AnExceptionEndsOnlyItsStepAndIsReported) {
    TempFolder dir;
    TRecordingManager m;
    m.ThrowOnce = true;
    m.SetDownListFileName(dir.File("DownTask.lst"));
    std::mutex lock;
    std::vector<std::string> log;
    m.OnLogInfoOutput = [&](TTaskManager&, const std::string& text) {
        std::lock_guard guard(lock);
        log.push_back(text);
    };
    TDownTaskParam p = linkRecord(dir.File("down"), "x.bin", 3000, 1);
    ASSERT_TRUE(m.AddDownTask(p, ""));
    m.SetActive(true);
    EXPECT_TRUE(test::PollUntil([&] { return m.manageCalls.load() >= 3; }));
    m.SetActive(false);
    std::lock_guard guard(lock);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "\"ThreadExecute\" raised exception class [std::runtime_error] with message \"boom\"");
}

TEST(TaskManagerScheduler, WithNothingRunningItRestsAndWhatArrivesWakesIt) {
    TempFolder dir;
    TRecordingManager m;
    m.Manage = false;
    m.SetDownListFileName(dir.File("DownTask.lst"));
    m.SetSchedulerSecond(60000);  // a missed wake would wait a whole "second" of a minute
    TDownTaskParam p = linkRecord(dir.File("down"), "peer.bin", 300000, 0x31);
    auto task = m.AddDownTask(p, "");
    ASSERT_TRUE(task);
    const uint32_t handle = m.TaskHandle(*task);
    m.StopDownTask(handle);
    m.SetActive(true);
    ASSERT_TRUE(test::PollUntil([&] { return m.SchedulerRests() >= 1; }, 10s));

    // A peer block arriving meanwhile reaches its task at once (on the listener's thread: the resting
    // scheduler is not needed for it).
    const auto block = blockPayload(p.BrenmoorHash, 1, 3);
    ASSERT_TRUE(m.QueueRawDatagram(block.data(), int32_t(block.size()), 0x0100007F, 7000));
    ASSERT_TRUE(m.WaitHanded(1, 10s));

    // A task started goes on at once and keeps the scheduler stepping while it runs; stopped again,
    // the scheduler rests again.
    m.StartDownTask(handle);
    EXPECT_TRUE(test::PollUntil([&] { return m.manageCalls.load() >= 5; }, 10s));
    const uint64_t rests = m.SchedulerRests();
    m.StopDownTask(handle);
    EXPECT_TRUE(test::PollUntil([&] { return m.SchedulerRests() > rests; }, 10s));

    // Deactivation ends a resting scheduler without waiting for its second.
    const auto start = std::chrono::steady_clock::now();
    m.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Once its seconds find nothing to do either, the resting scheduler has no deadline at all: only what
// arrives wakes it, and it goes back to sleep after serving it.
TEST(TaskManagerScheduler, AtRestForTwoSecondsItSleepsUntilWoken) {
    TempFolder dir;
    TRecordingManager m;
    m.Manage = false;
    m.SetDownListFileName(dir.File("DownTask.lst"));
    m.SetSchedulerSecond(10);
    TDownTaskParam p = linkRecord(dir.File("down"), "sleep.bin", 300000, 0x32);
    auto task = m.AddDownTask(p, "");
    ASSERT_TRUE(task);
    m.StopDownTask(m.TaskHandle(*task));
    m.SetActive(true);
    ASSERT_TRUE(test::PollUntil([&] { return m.SchedulerSleeps() >= 1; }, 10s));
    EXPECT_EQ(m.manageCalls.load(), 0);
    // Thirty of its seconds pass without a rest ending: a rest per second would show here.
    const uint64_t rests = m.SchedulerRests();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m.SchedulerRests(), rests);

    // A task started is stepped at once; stopped again, the scheduler goes back to sleep.
    const uint64_t sleeps = m.SchedulerSleeps();
    const uint32_t handle = m.TaskHandle(*task);
    m.StartDownTask(handle);
    EXPECT_TRUE(test::PollUntil([&] { return m.manageCalls.load() >= 5; }, 10s));
    m.StopDownTask(handle);
    EXPECT_TRUE(test::PollUntil([&] { return m.SchedulerSleeps() > sleeps; }, 10s));

    const auto start = std::chrono::steady_clock::now();
    m.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(TaskManagerTest, WhenTheNetworkComesBackOnlyRunningTasksRestart) {
    manager.SetSchedulerSecond(20);
    ForceNetworkConnected(false);
    manager.SetActive(true);
    TDownTaskParam r = link("run.bin", 3000, 1);
    TDownTaskParam s = link("stop.bin", 3000, 2);
    TDownTaskParam f = link("fail.bin", 3000, 3);
    auto running = manager.AddDownTask(r, "");
    auto stopped = manager.AddDownTask(s, "");
    auto failed = manager.AddDownTask(f, "");
    ASSERT_TRUE(running && stopped && failed);
    stopped->Stop();
    failed->StorageFailed("broken");
    // A running task's error text is cleared by a restart: that is how the test sees one.
    running->StorageFailed("old trouble");
    running->Move(TTaskEvent::Start);
    running->Move(TTaskEvent::Seek);
    // The scheduler sees the network down before it comes back.
    ASSERT_TRUE(test::PollUntil([&] { return manager.NetworkDownChecks() >= 2; }, 60s));
    ForceNetworkConnected(true);
    EXPECT_TRUE(test::PollUntil([&] { return running->ErrorText().empty(); }));
    ForceNetworkConnected(std::nullopt);
    EXPECT_EQ(stopped->State(), tsStopped);
    EXPECT_EQ(failed->State(), tsFailed);
    EXPECT_EQ(failed->ErrorText(), "broken");
}

TEST(TaskManagerScheduler, DownloadingTasksAreSavedAboutEvery30Seconds) {
    TempFolder dir;
    TRecordingManager m;
    m.Manage = false;  // nothing moves the task out of downloading
    m.SetDownListFileName(dir.File("DownTask.lst"));
    m.SetSchedulerSecond(10);
    TDownTaskParam p = linkRecord(dir.File("down"), "s.bin", 3000, 1);
    auto task = m.AddDownTask(p, "");
    ASSERT_TRUE(task);
    task->Move(TTaskEvent::Data);
    WriteTaskList(dir.File("DownTask.lst"), {});
    const auto start = std::chrono::steady_clock::now();
    m.SetActive(true);
    EXPECT_TRUE(test::PollUntil([&] { return ReadTaskList(dir.File("DownTask.lst")).size() == 1; }));
    // 30 scheduler seconds of 10 ms, at least.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    m.SetActive(false);
}

// Task threads ask whether a path is taken (a resolve's CreateFiles names the files) without the list
// lock, while commands add and remove tasks: the questions must never meet an entry being emptied.
// Long enough to catch the window between emptying an entry and taking it out of the list.
TEST_F(TaskManagerTest, PathQuestionsAsTasksComeAndGoNeverSeeAnEmptiedEntry) {
    TDownTaskParam p = link("asker.bin", 3000, 0xEE);
    auto asker = manager.AddDownTask(p, "");
    ASSERT_TRUE(asker);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> questions{0};
    test::ScopedThreads askers([&] { done = true; });
    for (int t = 0; t < 3; ++t)
        askers.Start([&] {
            while (!done.load()) {
                manager.DestinationInUse(*asker, down("x.bin"));
                manager.IndexPathInUse(*asker, down("x.bin.sdd"));
                manager.RunningCount();
                ++questions;
            }
        });
    const auto end = std::chrono::steady_clock::now() + 3s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<uint32_t> handles;
        for (int i = 0; i < 10; ++i) {
            TDownTaskParam q = link("s" + std::to_string(i) + ".bin", 3000, uint8_t(i + 1));
            auto task = manager.AddDownTask(q, "");
            ASSERT_TRUE(task);
            handles.push_back(manager.TaskHandle(*task));
        }
        for (uint32_t h : handles)
            manager.DeleteDownTask(h, true);
        ++rounds;
    }
    askers.Join();
    EXPECT_TRUE(manager.WaitSettled());
    EXPECT_EQ(manager.TaskCount(), 1);
    EXPECT_GT(rounds, 0);
    EXPECT_GT(questions.load(), 0u);
}

// ---- Against a real web server, with real range workers and the scheduler running.

TEST_F(TaskManagerTest, AnAddressIsResolvedDownloadedFinishedAndLeavesTheList) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "web.bin", 1500000);
    manager.SetDeleteOnCompleted(true);
    std::atomic<int> finished{0};
    manager.OnDownFinish = [&](TTaskManager&, TDownTask& task) {
        EXPECT_EQ(task.State(), tsFinished);
        ++finished;
    };
    manager.SetActive(true);
    TDownTaskParam p = urlRecord(dir.File("down"), nginx.Url("/files/web.bin"), "unnamed");
    ASSERT_TRUE(manager.AddDownTask(p, ""));
    ASSERT_TRUE(runMainLoopUntil([&] { return finished.load() == 1 && manager.TaskCount() == 0; }));
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_TRUE(isPattern(down("web.bin"), 1500000));
    // The claim of the name it had before the server named the file went when it took the new one.
    EXPECT_FALSE(fs::exists(down("_tmp_unnamed")));
    // The list file follows the list on the writer's thread.
    ASSERT_TRUE(manager.FlushTaskList());
    EXPECT_TRUE(lines().empty());
}

// A delete with files is answered before the files are gone (the index goes once the list no longer
// names it): an add of the same address sent at once waits for them and gets the same names back,
// instead of "name(1)" beside files about to vanish.
TEST_F(TaskManagerTest, AnAddRightAfterADeleteWithFilesGetsTheSameNamesBack) {
    const uint32_t handle = addStopped("again.bin", 1);
    ASSERT_TRUE(manager.WaitSettled());
    std::future<TDownTaskParam> readded;
    {
        // The list's writer is held up, so the removal is still under way when the add comes.
        std::lock_guard hold(manager.DownListLock());
        manager.DeleteDownTask(handle, true);
        readded = std::async(std::launch::async, [&] {
            TDownTaskParam p = link("again.bin", 3000, 1);
            manager.AddDownTask(p, "");
            return p;
        });
        ASSERT_TRUE(test::PollUntil([&] { return manager.RemovalWaits() > 0; }, 30s));
    }
    const TDownTaskParam p = readded.get();
    EXPECT_EQ(p.AddResult, 0);
    EXPECT_EQ(p.FileName, "again.bin");
    ASSERT_TRUE(manager.WaitSettled());
    EXPECT_TRUE(fs::exists(down("_tmp_again.bin")));
    EXPECT_TRUE(fs::exists(down("again.bin.sdd")));
    EXPECT_FALSE(fs::exists(down("_tmp_again(1).bin")));
    EXPECT_EQ(lines(), std::vector<std::string>{down("again.bin.sdd")});
}

// A task saved before its size was known comes back with its own temporary file beside it (a kill
// came after the file was made and before the index that names its size): the file is its own, not a
// stranger's, so the task keeps its name and no 20 MB file is left behind.
// A task saved before its size was known comes back to the temporary file it made (killed before its
// first save with a size); a file another program put at that path since is not the one it made: the
// task takes another name and leaves that file alone.
TEST_F(TaskManagerTest, ATaskThatComesBackWithItsOwnTemporaryFileKeepsItsName) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "o.bin", 1500000);
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another's file at its path" : "its own file");
        const TempFolder run;
        const auto down = [&](const std::string& name) { return run.File("down/" + name); };
        const std::string listFile = run.File("Data/DownTask.lst");
        {
            TTaskManager earlier;
            earlier.SetDownListFileName(listFile);
            TDownTaskParam p = urlRecord(run.File("down"), nginx.Url("/files/o.bin"), "o.bin");
            ASSERT_TRUE(earlier.AddDownTask(p, ""));
            ASSERT_EQ(p.TempFileName, down("_tmp_o.bin"));
            ASSERT_TRUE(earlier.WaitSettled());
            earlier.MakingFiles({p.TempFileName});
            writeText(down("_tmp_o.bin"), std::string(20000, 'x'));
            earlier.FileMade(p.TempFileName);
        }
        if (replaced) {
            // The made file stays elsewhere, so the new one cannot get its inode back (a file removed and
            // made again within one clock tick would look the same: same inode, same birth time).
            fs::rename(down("_tmp_o.bin"), run.File("made-elsewhere.bin"));
            writeText(down("_tmp_o.bin"), "another's");
        }
        std::atomic<int> finished{0};
        TTaskManager m;
        m.SetDownListFileName(listFile);
        m.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
        m.SetActive(true);
        ASSERT_EQ(m.TaskCount(), 1);
        m.StartAllTasks();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (finished.load() != 1 && std::chrono::steady_clock::now() < deadline)
            m.MainThreadQueue().WaitAndDrain(5);
        ASSERT_EQ(finished.load(), 1);
        const std::string name = replaced ? "o(1).bin" : "o.bin";
        EXPECT_TRUE(isPattern(down(name), 1500000));
        EXPECT_FALSE(fs::exists(down("_tmp_" + name)));
        if (replaced) {
            EXPECT_EQ(readText(down("_tmp_o.bin")), "another's");
        } else {
            EXPECT_FALSE(fs::exists(down("o(1).bin")));
            EXPECT_FALSE(fs::exists(down("_tmp_o.bin")));
        }
        m.SetActive(false);
    }
}

// A finish that finds every name taken (the person's files took them while the file came in) keeps
// the data under its temporary name and reports that file finished: it is the person's from then on,
// and the next start leaves it where it is.
TEST(TaskManagerFinish, AFileFinishedUnderItsTemporaryNameOutlivesTheNextStart) {
    test::NginxServer nginx;
    test::LighttpdServer lighttpd;
    constexpr int64_t kSize = 16 * 1024 * 1024 + 5;
    test::WritePatternFile(nginx.www() / "md.bin", uint64_t(kSize));
    test::WritePatternFile(lighttpd.www() / "md.bin", uint64_t(kSize));
    // At 4 MB/s a connection: the file is still coming in when its task is stopped.
    for (const std::string& url : {nginx.Url("/slow/md.bin"), lighttpd.Url("/slow/md.bin")}) {
        SCOPED_TRACE(url);
        const TempFolder run;
        const auto down = [&](const std::string& name) { return run.File("down/" + name); };
        const std::string listFile = run.File("Data/DownTask.lst");
        {
            TTaskManager first;
            first.SetDownListFileName(listFile);
            first.SetDeleteOnCompleted(true);
            std::atomic<int> finished{0};
            std::string finishedAs;
            first.OnDownFinish = [&](TTaskManager&, TDownTask& task) {
                finishedAs = task.Record().DestFileName;
                ++finished;
            };
            first.SetActive(true);
            TDownTaskParam p = urlRecord(run.File("down"), url, "md.bin");
            std::shared_ptr<TDownTask> task = first.AddDownTask(p, "");
            ASSERT_TRUE(task && p.AddResult == 0);
            // Waits, running the main-thread queue as the service's loop does.
            const auto runUntil = [&](const std::function<bool()>& pred) {
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (!pred() && std::chrono::steady_clock::now() < deadline)
                    first.MainThreadQueue().WaitAndDrain(5);
                return pred();
            };
            ASSERT_TRUE(runUntil([&] {
                std::error_code ec;
                return fs::file_size(down("_tmp_md.bin"), ec) == uintmax_t(kSize);
            }));
            task->Stop();
            ASSERT_EQ(finished.load(), 0) << "finished before it could be stopped";
            for (int n = 0; n < 100; ++n)
                writeText(down(NumberedFileName("md.bin", n)), "the person's");
            task->Start();
            ASSERT_TRUE(runUntil([&] { return finished.load() == 1 && first.TaskCount() == 0; }));
            EXPECT_EQ(finishedAs, down("_tmp_md.bin"));
            ASSERT_TRUE(first.FlushTaskList());
            EXPECT_TRUE(ReadTaskList(listFile).empty());
            task.reset();
            first.SetActive(false);
        }
        TTaskManager again;
        again.SetDownListFileName(listFile);
        again.SetActive(true);
        EXPECT_TRUE(isPattern(down("_tmp_md.bin"), kSize));
        EXPECT_EQ(readText(down("md(99).bin")), "the person's");
        again.SetActive(false);
    }
}

// A file republished on the server with another size while its task was stopped: started again, the
// task fails at once and says why (never a silent wait at 0 %); started once more, it takes the file as
// it is now, laid out anew in its own data file, and finishes it.
TEST_F(TaskManagerTest, AFileRepublishedWithAnotherSizeFailsAtOnceAndThenStartsOver) {
    test::NginxServer nginx;
    const int64_t newSize = 1500000;
    test::WritePatternFile(nginx.www() / "r.bin", 64 * 1024 * 1024);
    std::atomic<int> finished{0};
    manager.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
    manager.SetActive(true);
    TDownTaskParam p = urlRecord(dir.File("down"), nginx.Url("/slow/r.bin"), "r.bin");
    auto task = manager.AddDownTask(p, "");
    ASSERT_TRUE(task && p.AddResult == 0);
    const uint32_t handle = manager.TaskHandle(*task);
    manager.StartDownTask(handle);
    ASSERT_TRUE(runMainLoopUntil([&] { return task->FilesCreated(); }));
    manager.StopDownTask(handle);
    ASSERT_TRUE(runMainLoopUntil([&] { return task->State() == tsStopped; }));
    ASSERT_TRUE(manager.WaitSettled());
    test::WritePatternFile(nginx.www() / "r.bin", uint64_t(newSize));

    manager.StartDownTask(handle);
    ASSERT_TRUE(runMainLoopUntil([&] { return task->State() == tsFailed; })) << int(task->State());
    EXPECT_EQ(task->ErrorText(), TDownTask::kSizeChangedText);

    manager.StartDownTask(handle);
    ASSERT_TRUE(runMainLoopUntil([&] { return finished.load() == 1; }))
        << int(task->State()) << " " << task->ErrorText();
    EXPECT_TRUE(isPattern(down("r.bin"), newSize));
    EXPECT_FALSE(fs::exists(down("_tmp_r.bin")));
    EXPECT_FALSE(fs::exists(down("r(1).bin")));
}

// The service stops mid-download and the file is republished on the server with the same size (another
// strong tag): the next run asks for the version it was fetching (If-Range from the index), finds it
// gone and starts over, so the finished file is the new version whole, never a mix of both.
TEST(TaskManagerVersion, AFileRepublishedWithTheSameSizeWhileStoppedIsFetchedAgainWhole) {
    test::NginxServer nginx;
    test::LighttpdServer lighttpd;
    const int64_t size = 12 * 1024 * 1024;
    struct Case {
        const char* name;
        fs::path www;
        std::string url;
    };
    for (const Case& c : {Case{"nginx", nginx.www(), nginx.Url("/slow/v.bin")},
                          Case{"lighttpd", lighttpd.www(), lighttpd.Url("/slow/v.bin")}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.www / "v.bin";
        test::WritePatternFile(file, uint64_t(size));
        TempFolder dir;
        const std::string list = dir.File("Data/DownTask.lst");
        {
            TTaskManager m;
            m.SetDownListFileName(list);
            m.SetActive(true);
            TDownTaskParam p = urlRecord(dir.File("down"), c.url, "v.bin");
            auto task = m.AddDownTask(p, "");
            ASSERT_TRUE(task && p.AddResult == 0);
            m.StartDownTask(m.TaskHandle(*task));
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (task->DoneBytes() < 2 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
                m.MainThreadQueue().WaitAndDrain(5);
            ASSERT_GE(task->DoneBytes(), 2 * 1024 * 1024);
            ASSERT_LT(task->DoneBytes(), size);
            m.SetActive(false);
        }
        // The new version: every byte differs, the size is the same, and so its tag differs.
        const std::string oldVersion = test::ServedVersion(c.url);
        {
            std::string bytes = readText(file.string());
            for (char& b : bytes)
                b = char(b ^ 0x5A);
            writeText(file.string(), bytes);
            fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
        }
        // lighttpd goes on naming the old version for a moment after a file changes in place (it keeps
        // the file's information) while it already sends the new bytes, which no client can tell from
        // the old: the new version is out once the server names it.
        ASSERT_TRUE(test::PollUntil([&] { return test::ServedVersion(c.url) != oldVersion; }, 30s));
        std::atomic<int> finished{0};
        TTaskManager again;
        again.SetDownListFileName(list);
        again.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
        again.SetActive(true);
        ASSERT_EQ(again.TaskCount(), 1);
        again.StartAllTasks();
        const auto deadline = std::chrono::steady_clock::now() + 240s;
        while (finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
            again.MainThreadQueue().WaitAndDrain(5);
        ASSERT_EQ(finished.load(), 1);
        // Digests: a line diff of two large binary files takes memory quadratic in their lines.
        EXPECT_EQ(test::Sha1OfFile(dir.File("down/v.bin")), test::Sha1OfFile(file));
        again.SetActive(false);
    }
}

// Data changed on disk by something else inside a segment already checked (another program writing
// into the file while the task is stopped): the final check reads the file again instead of trusting
// the stored hashes, the segment is fetched again, and the finished file is the server's.
TEST_F(TaskManagerTest, DataChangedOnDiskInACheckedSegmentIsFetchedAgainBeforeTheFinish) {
    test::NginxServer nginx;
    constexpr int64_t kSize = 6 << 20;
    test::WritePatternFile(nginx.www() / "changed.bin", kSize);
    std::atomic<int> finished{0};
    manager.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
    manager.SetMaxDownBandwide(1024);  // KB a second: the task is stopped long before its end
    manager.SetActive(true);
    TDownTaskParam p = urlRecord(dir.File("down"), nginx.Url("/files/changed.bin"), "changed.bin");
    auto task = manager.AddDownTask(p, "");
    ASSERT_TRUE(task);
    const auto firstChecked = [&] {
        task->Lock();
        TFileManager& fm = task->Storage();
        const bool checked = fm.SegmentCount() > 2 && fm.Segment(0).State == TFileManager::kSegmentComplete &&
                             fm.Segment(0).ComputedHash != TSHA1Digest{};
        task->Unlock();
        return checked;
    };
    ASSERT_TRUE(runMainLoopUntil(firstChecked));
    const uint32_t handle = manager.TaskHandle(*task);
    manager.StopDownTask(handle);
    ASSERT_TRUE(manager.WaitSettled());
    ASSERT_EQ(finished.load(), 0);
    const std::string temp = down("_tmp_changed.bin");
    // Written after the clock that stamps files has moved past the service's last write.
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    ASSERT_TRUE(test::PollUntil([&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_mtim.tv_sec ||
               (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec > st.st_mtim.tv_nsec);
    }));
    {
        std::fstream other(temp, std::ios::in | std::ios::out | std::ios::binary);
        other.seekp(1000);
        other << std::string(3000, 'X');
    }
    manager.StartDownTask(handle);
    ASSERT_TRUE(runMainLoopUntil([&] { return finished.load() == 1; }, 90s))
        << int(task->State()) << " " << task->ErrorText() << " " << task->DoneBytes();
    EXPECT_TRUE(isPattern(down("changed.bin"), kSize));
}

// 100 addresses added back to back while the earlier ones finish and leave the list: each new task's
// names are chosen (a path question over the others) while the scheduler lets go of finished ones. No
// task is freed inside another's resolve (a Debug build ends if one is), and every file arrives whole.
TEST_F(TaskManagerTest, AddsBackToBackWhileOthersFinishAndLeaveTheList) {
    test::NginxServer nginx;
    constexpr int kTasks = 100;
    constexpr int64_t kSize = 1 << 20;
    test::WritePatternFile(nginx.www() / "m0.bin", kSize);
    for (int i = 1; i < kTasks; ++i)
        std::filesystem::create_hard_link(nginx.www() / "m0.bin",
                                          nginx.www() / ("m" + std::to_string(i) + ".bin"));
    manager.SetDeleteOnCompleted(true);
    std::atomic<int> finished{0};
    manager.OnDownFinish = [&](TTaskManager&, TDownTask&) { ++finished; };
    manager.SetActive(true);
    for (int i = 0; i < kTasks; ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        TDownTaskParam p = urlRecord(dir.File("down"), nginx.Url("/files/" + name), name);
        ASSERT_TRUE(manager.AddDownTask(p, "")) << name;
        manager.MainThreadQueue().Drain();
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return finished.load() == kTasks && manager.TaskCount() == 0; }, 120s))
        << finished.load() << " finished, " << manager.TaskCount() << " listed";
    for (int i = 0; i < kTasks; ++i)
        EXPECT_TRUE(isPattern(down("m" + std::to_string(i) + ".bin"), kSize)) << i;
}

TEST_F(TaskManagerTest, TheDownloadBudgetHoldsTheRateAndStopAllNeverWaitsForIt) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "slowly.bin", 8 << 20);
    manager.SetMaxDownBandwide(256);
    manager.SetActive(true);
    TDownTaskParam p = urlRecord(dir.File("down"), nginx.Url("/files/slowly.bin"), "slowly.bin");
    auto task = manager.AddDownTask(p, "");
    ASSERT_TRUE(task);
    ASSERT_TRUE(runMainLoopUntil([&] { return task->DoneBytes() > 64 * 1024; }));
    // Bytes over a few whole seconds, against the budget (measured, with room for a loaded machine). The
    // low limit is below what the range workers' reads take at once (a whole buffer each).
    for (const int32_t kbPerSecond : {256, 64}) {
        SCOPED_TRACE(kbPerSecond);
        manager.SetMaxDownBandwide(kbPerSecond);
        runMainLoopUntil([] { return false; }, 1s);
        const int64_t before = task->DoneBytes();
        const auto t0 = std::chrono::steady_clock::now();
        runMainLoopUntil([] { return false; }, 4s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double rate = double(task->DoneBytes() - before) / seconds / 1024;
        EXPECT_GT(rate, kbPerSecond * 0.6);
        EXPECT_LT(rate, kbPerSecond * 1.3);
    }

    // With a budget that never suffices, the workers wait in the throttle; stopping returns anyway.
    manager.SetMaxDownBandwide(1);
    runMainLoopUntil([] { return false; }, 1500ms);
    auto stopping = std::async(std::launch::async, [&] { manager.StopAllTasks(); });
    EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(task->State(), tsStopped);
    auto deactivating = std::async(std::launch::async, [&] { manager.SetActive(false); });
    EXPECT_EQ(deactivating.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace sorrel
