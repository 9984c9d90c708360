#include "service/task/DownTask.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/ResolveUrlClass.h"
#include "common/SHA1.h"
#include "platform/Text.h"
#include "service/storage/TaskListFile.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/support/Deadline.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/StandinProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::TTestHost;

uint8_t patternAt(int64_t offset) {
    return uint8_t(test::PatternByte(uint64_t(offset)));
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    ReadWholeFile(path, bytes);
    return bytes;
}

bool isPattern(const std::string& path, int64_t size) {
    const std::vector<uint8_t> bytes = readFile(path);
    if (int64_t(bytes.size()) != size) return false;
    for (int64_t i = 0; i < size; ++i)
        if (bytes[size_t(i)] != patternAt(i)) return false;
    return true;
}

TSHA1Digest segmentHash(const TFileLayout& layout, int32_t segment) {
    std::vector<uint8_t> bytes(size_t(layout.SegmentLength(segment)));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = patternAt(layout.SegmentOffset(segment) + int64_t(i));
    TSHA1Digest d{};
    SHA1Buffer(bytes.data(), bytes.size(), d);
    return d;
}

class DownTaskTest : public ::testing::Test {
protected:
    DownTaskTest() : host(dir.File("Data/DownTask.lst")) { host.Serve.Byte = patternAt; }

    // A record as the service completes it for a file link (size known, files made at once).
    TDownTaskParam linkRecord(const std::string& name, int64_t size, const std::string& folder = {}) {
        TDownTaskParam p;
        p.FileSize = size;
        p.TaskType = 0;
        p.CheckFile = 1;
        p.FileName = name;
        p.DestFileName = (folder.empty() ? dir.path().string() : folder) + "/" + name;
        p.IndexFileName = p.DestFileName + ".sdd";
        p.MainUrl = "sorrel://file|" + name;
        return p;
    }
    // A record for a source address (resolved first).
    TDownTaskParam urlRecord(const std::string& url, const std::string& name) {
        TDownTaskParam p;
        p.TaskType = 1;
        p.CheckFile = 1;
        p.FileName = name;
        p.DestFileName = dir.File(name);
        p.IndexFileName = p.DestFileName + ".sdd";
        p.MainUrl = url;
        return p;
    }
    std::shared_ptr<TDownTask> create(const TDownTaskParam& p) {
        std::string error;
        auto task = TDownTask::Create(host, "", p, &error);
        EXPECT_TRUE(task) << error;
        return task;
    }
    void addSources(TDownTask& task, int count) {
        for (int i = 0; i < count; ++i) {
            TP2SSourceInfo info;
            info.Url = info.EffectiveUrl = "http://127.0.0.1/test.bin";
            info.Resume = 1;  // the test servers serve ranges
            task.StartServerSource(info);
        }
    }
    // Emulates the source management that later drives workers: a task sent back to fetch again
    // gets fresh sources.
    bool runUntilFinished(TDownTask& task, size_t finishes, int sources) {
        return host.RunMainLoopUntil([&] {
            if (host.Finished().size() >= finishes) return true;
            // Sources that found the file complete have stopped; one sent back gets new ones.
            if (task.State() == tsConnecting && !task.Complete()) {
                task.Stop();
                task.Start();
                if (task.State() == tsInit) task.Move(TTaskEvent::Seek);
                addSources(task, sources);
            }
            return task.State() == tsFailed;
        });
    }
    std::vector<std::string> listLines() { return ReadTaskList(dir.File("Data/DownTask.lst")); }

    TempFolder dir;
    TTestHost host;
};

TEST_F(DownTaskTest, TooLongPathsOrAddressAreRefusedAtCreation) {
    TDownTaskParam p = linkRecord(std::string(300, 'a') + ".bin", 100);
    std::string error;
    EXPECT_FALSE(TDownTask::Create(host, "", p, &error));
    EXPECT_FALSE(error.empty());
    p = linkRecord("ok.bin", 100);
    p.MainUrl = "http://127.0.0.1/" + std::string(2100, 'u');
    EXPECT_FALSE(TDownTask::Create(host, "", p, &error));
    EXPECT_TRUE(create(linkRecord("ok.bin", 100)));
}

// A save that fails says why: a folder gone is not a full disk.
TEST_F(DownTaskTest, AFailedIndexSaveShowsItsOwnCause) {
    const std::string folder = dir.File("gone");
    fs::create_directories(folder);
    auto task = create(linkRecord("g.bin", 5000, folder));
    ASSERT_TRUE(task->CreateFiles());
    fs::remove_all(folder);
    task->UpdateTaskList(false, false);
    EXPECT_EQ(task->State(), tsFailed);
    EXPECT_EQ(task->ErrorText(), kFolderMissingText);
    EXPECT_EQ(StorageFailureText(ENOSPC), std::string(kDiskFullText));
    EXPECT_EQ(StorageFailureText(EIO), std::string(kWriteFailedText));
}

// Parallel and out of order, sizes at the block and segment edges: the file is exact, the done bytes
// end at the size, the list line and the index are gone and the finish event names the file.
TEST_F(DownTaskTest, ParallelOutOfOrderIntakeFinishesWithTheRightBytes) {
    const std::vector<int64_t> sizes{1, 1024, 5000, 3 * 1048576 + 1234, 4 * 262144};
    host.Shuffle = true;
    host.PieceBytes = 8192;
    size_t finishes = 0;
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        auto task = create(linkRecord(name, size));
        ASSERT_TRUE(task->CreateFiles());
        EXPECT_EQ(task->State(), tsConnecting);
        EXPECT_EQ(listLines().size(), 1u);
        addSources(*task, 5);
        ASSERT_TRUE(host.WaitFinished(++finishes));
        task->WaitForFinish();
        EXPECT_EQ(task->State(), tsFinished);
        EXPECT_TRUE(task->FinishDone());
        EXPECT_EQ(task->DoneBytes(), size);
        EXPECT_EQ(task->LastCheckResult(), 1);
        EXPECT_TRUE(isPattern(dir.File(name), size));
        EXPECT_EQ(host.Finished().back(), dir.File(name));
        EXPECT_FALSE(fs::exists(dir.File(name + ".sdd")));
        EXPECT_FALSE(fs::exists(dir.File("_tmp_" + name)));
        EXPECT_TRUE(listLines().empty());
        TSHA1Digest content{};
        ASSERT_TRUE(CalcFileSegmentedHash(dir.File(name), content, nullptr, nullptr, true, nullptr));
        EXPECT_EQ(task->Storage().ContentHash(), content);
    }
}

TEST_F(DownTaskTest, WithoutTheWriteCacheDataGoesStraightToTheFile) {
    host.UseCache = false;
    auto task = create(linkRecord("direct.bin", 700000));
    ASSERT_TRUE(task->CreateFiles());
    addSources(*task, 3);
    ASSERT_TRUE(host.WaitFinished(1));
    EXPECT_TRUE(isPattern(dir.File("direct.bin"), 700000));
}

TEST_F(DownTaskTest, ACorruptedSegmentIsFetchedAgainAndTheFileIsRight) {
    const int64_t size = 3 * 262144;
    auto task = create(linkRecord("fixed.bin", size));
    ASSERT_TRUE(task->CreateFiles());
    {
        task->Lock();
        TFileManager& fm = task->Storage();
        for (int32_t s = 0; s < fm.SegmentCount(); ++s)
            fm.Segment(s).ExpectedHash = segmentHash(fm.Layout(), s);
        task->Unlock();
    }
    std::atomic<int> spoiled{0};
    host.Serve.Spoil = [&](int64_t offset, std::vector<uint8_t>& bytes) {
        if (offset == 262144 && spoiled++ == 0) bytes[7] ^= 0xFF;  // segment 1, first delivery only
    };
    addSources(*task, 2);
    ASSERT_TRUE(runUntilFinished(*task, 1, 2));
    task->WaitForFinish();
    EXPECT_EQ(task->State(), tsFinished);
    EXPECT_GE(spoiled.load(), 2);
    EXPECT_TRUE(isPattern(dir.File("fixed.bin"), size));
}

TEST_F(DownTaskTest, ASegmentThatStaysBadEndsFailedAndIsNotFinished) {
    const int64_t size = 2 * 262144;
    auto task = create(linkRecord("bad.bin", size));
    ASSERT_TRUE(task->CreateFiles());
    {
        task->Lock();
        TFileManager& fm = task->Storage();
        for (int32_t s = 0; s < fm.SegmentCount(); ++s)
            fm.Segment(s).ExpectedHash = segmentHash(fm.Layout(), s);
        task->Unlock();
    }
    host.Serve.Spoil = [](int64_t offset, std::vector<uint8_t>& bytes) {
        if (offset == 0) bytes[0] ^= 0x01;
    };
    addSources(*task, 1);
    ASSERT_TRUE(runUntilFinished(*task, 1, 1));
    task->WaitForFinish();
    EXPECT_EQ(task->State(), tsFailed);
    EXPECT_FALSE(task->ErrorText().empty());
    EXPECT_TRUE(host.Finished().empty());  // no history row, report, share or notice
    EXPECT_FALSE(fs::exists(dir.File("bad.bin")));
    EXPECT_TRUE(fs::exists(dir.File("_tmp_bad.bin")));
    EXPECT_EQ(listLines().size(), 1u);  // kept, so the user can start it again
}

TEST_F(DownTaskTest, AnExistingDestinationIsNeverReplaced) {
    auto task = create(linkRecord("taken.zip", 9000));
    ASSERT_TRUE(task->CreateFiles());
    test::WriteFile(dir.File("taken.zip"), "someone else's");
    test::WriteFile(dir.File("taken(1).zip"), "another one");
    addSources(*task, 1);
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    EXPECT_EQ(test::ReadFile(dir.File("taken.zip")), "someone else's");
    EXPECT_EQ(test::ReadFile(dir.File("taken(1).zip")), "another one");
    EXPECT_TRUE(isPattern(dir.File("taken(2).zip"), 9000));
    EXPECT_EQ(host.Finished().back(), dir.File("taken(2).zip"));
    EXPECT_EQ(task->Record().FileName, "taken(2).zip");
}

TEST_F(DownTaskTest, FinishMovesAcrossFileSystems) {
    struct stat shm {
    }, tmp{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().string().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system";
    char other[] = "/dev/shm/sorrel-task-XXXXXX";
    ASSERT_TRUE(::mkdtemp(other));
    TDownTaskParam p = linkRecord("moved.bin", 600000);
    auto task = create(p);
    ASSERT_TRUE(task->CreateFiles());
    // The destination changes to the other file system once the data file exists.
    task->Lock();
    task->Storage().Param.DestFileName = std::string(other) + "/moved.bin";
    task->Unlock();
    addSources(*task, 2);
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    EXPECT_TRUE(isPattern(std::string(other) + "/moved.bin", 600000));
    EXPECT_FALSE(fs::exists(dir.File("_tmp_moved.bin")));
    fs::remove_all(other);
}

// Hands the file in from the test thread through a worker that never runs on its own; the last
// piece is left for the caller.
TServerWorker& feedAllButLast(TTestHost& host, TDownTask& task, int64_t size, int64_t piece) {
    host.ManualWorkers = true;
    const auto bytes = host.Serve.Byte;
    host.Serve.Byte = nullptr;
    TP2SSourceInfo info;
    info.Url = info.EffectiveUrl = "http://127.0.0.1/manual.bin";
    info.Resume = 1;  // the test servers serve ranges
    task.StartServerSource(info);
    host.Serve.Byte = bytes;
    std::vector<uint8_t> data(static_cast<size_t>(piece));
    for (int64_t at = 0; at + piece < size; at += piece) {
        for (int64_t i = 0; i < piece; ++i)
            data[size_t(i)] = patternAt(at + i);
        EXPECT_EQ(task.TakeServerData(*host.LastWorker, data.data(), nullptr, piece, at), piece);
    }
    return *host.LastWorker;
}

int64_t feedLast(TDownTask& task, TServerWorker& worker, int64_t size, int64_t piece) {
    const int64_t at = (size - 1) / piece * piece;
    std::vector<uint8_t> data(static_cast<size_t>(size - at));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = patternAt(at + int64_t(i));
    return task.TakeServerData(worker, data.data(), nullptr, int64_t(data.size()), at);
}

// Deleted while its data is checked, the task goes for good after the finish step: with its files, or
// leaving both of them (data and index) to the person, as any removal that keeps its files does.
TEST_F(DownTaskTest, RemovedWhileVerifyingIsRemovedForGoodAfterTheFinishStep) {
    for (const bool withFiles : {true, false}) {
        SCOPED_TRACE(withFiles ? "with its files" : "keeping its files");
        const int64_t size = 300000;
        const std::string name = withFiles ? "gone.bin" : "kept.bin";
        auto task = create(linkRecord(name, size));
        ASSERT_TRUE(task->CreateFiles());
        TServerWorker& worker = feedAllButLast(host, *task, size, 16384);
        // The last piece goes in under the task's lock, which the finish step then waits for.
        task->Lock();
        EXPECT_GT(feedLast(*task, worker, size, 16384), 0);
        EXPECT_EQ(task->State(), tsVerifying);
        task->DeleteWhileVerifying(withFiles);
        task->Unlock();
        task->WaitForFinish();
        EXPECT_TRUE(host.Finished().empty());
        EXPECT_EQ(task->State(), tsStopped);
        EXPECT_TRUE(listLines().empty());
        EXPECT_EQ(fs::exists(dir.File(name + ".sdd")), !withFiles);
        EXPECT_EQ(fs::exists(dir.File("_tmp_" + name)), !withFiles);
        EXPECT_FALSE(fs::exists(dir.File(name)));
    }
}

TEST_F(DownTaskTest, TheLastPieceFromSeveralThreadsStartsOneFinish) {
    const int64_t size = 200000;
    auto task = create(linkRecord("once.bin", size));
    ASSERT_TRUE(task->CreateFiles());
    TServerWorker& worker = feedAllButLast(host, *task, size, 8192);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            feedLast(*task, worker, size, 8192);
            task->AllDataReceived();
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    task->AllDataReceived();
    task->UpdateStatistics();
    task->WaitForFinish();
    EXPECT_EQ(host.Finished().size(), 1u);
    EXPECT_EQ(task->State(), tsFinished);
    EXPECT_TRUE(isPattern(dir.File("once.bin"), size));
}

TEST_F(DownTaskTest, WrittenBlocksAreMarkedWithoutTheTaskLock) {
    auto task = create(linkRecord("marks.bin", 100000));
    ASSERT_TRUE(task->CreateFiles());
    TServerWorker& worker = feedAllButLast(host, *task, 100000, 4096);
    (void)worker;
    // A check's thread flushes a segment and the cache marks its blocks while the task is locked.
    task->Lock();
    std::atomic<bool> flushed{false};
    std::jthread check([&] { flushed = task->FlushSegment(0); });
    check.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_TRUE(task->Storage().IsBlockOnDisk(0));
    task->Unlock();
}

TEST_F(DownTaskTest, AResolvedNameThatIsTakenGetsTheNextFreeName) {
    test::WriteFile(dir.File("exists.bin"), "x");
    auto task = create(urlRecord("http://127.0.0.1/a", "a"));
    task->TakeFileName("exists.bin");
    task->Lock();
    task->Storage().Param.FileSize = 5000;
    task->Unlock();
    ASSERT_TRUE(task->CreateFiles());
    EXPECT_EQ(task->Record().DestFileName, dir.File("exists(1).bin"));
    EXPECT_EQ(task->Record().TempFileName, dir.File("_tmp_exists(1).bin"));
    EXPECT_EQ(test::ReadFile(dir.File("exists.bin")), "x");
}

// Offsets beyond 4 GiB: the tail-first rule of DownType 3 hands out the end of a 5 GiB file, and the
// data lands there, is counted and survives a reload.
TEST_F(DownTaskTest, FiveGigabyteSparseTaskTakesDataBeyondFourGigabytes) {
    const int64_t size = 5LL << 30;
    if (AvailableDiskSpace(dir.path().string()) < size + (1LL << 30)) GTEST_SKIP() << "not enough disk";
    TDownTaskParam p = linkRecord("huge.bin", size);
    p.DownType = 3;
    auto task = create(p);
    ASSERT_TRUE(task->CreateFiles());
    host.ManualWorkers = true;
    const auto bytes = host.Serve.Byte;
    host.Serve.Byte = nullptr;
    TP2SSourceInfo info;
    info.Url = info.EffectiveUrl = "http://127.0.0.1/huge.bin";
    info.Resume = 1;  // the test servers serve ranges
    task->StartServerSource(info);
    TServerWorker& worker = *host.LastWorker;
    int64_t start = 0;
    int64_t end = 0;
    task->NextRange(worker, start, end, -1);
    EXPECT_EQ(start, size - 10 * 1024);
    EXPECT_EQ(end, size);
    std::vector<uint8_t> data(static_cast<size_t>(end - start));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = bytes(start + int64_t(i));
    EXPECT_EQ(task->TakeServerData(worker, data.data(), nullptr, int64_t(data.size()), start), end - start);
    EXPECT_EQ(task->DoneBytes(), end - start);
    EXPECT_EQ(task->State(), tsDownloading);
    task->Stop();
    task.reset();

    TDownTaskParam loaded;
    loaded.IndexFileName = dir.File("huge.bin.sdd");
    auto again = create(loaded);
    ASSERT_TRUE(again->LoadIndex(false));
    EXPECT_EQ(again->DoneBytes(), end - start);
    EXPECT_EQ(again->Record().FileSize, size);
    std::vector<uint8_t> read(data.size());
    EXPECT_EQ(again->Storage().ReadData(read.data(), int64_t(read.size()), start), int64_t(read.size()));
    EXPECT_EQ(read, data);
}

TEST_F(DownTaskTest, StartStopAndRemove) {
    auto task = create(linkRecord("life.bin", 2 * 262144));
    ASSERT_TRUE(task->CreateFiles());
    // Start in state 3 keeps 3 and hands back the taken segments.
    task->Lock();
    ASSERT_EQ(task->Storage().PickSegmentForServer(-1, false, false), 0);
    task->Move(TTaskEvent::Data);
    task->Unlock();
    task->Start();
    EXPECT_EQ(task->State(), tsDownloading);
    EXPECT_EQ(task->Storage().Segment(0).State, TFileManager::kSegmentFree);

    EXPECT_TRUE(task->Stop());
    EXPECT_EQ(task->State(), tsStopped);
    EXPECT_FALSE(task->Stop());
    EXPECT_EQ(listLines().size(), 1u);
    EXPECT_TRUE(fs::exists(dir.File("life.bin.sdd")));

    // At the running limit a stopped task only waits.
    host.Running = 5;
    task->Start();
    EXPECT_EQ(task->State(), tsWaiting);
    host.Running = 0;
    task->Start();
    EXPECT_EQ(task->State(), tsInit);

    task->Remove(true);
    EXPECT_EQ(task->State(), tsStopped);
    EXPECT_TRUE(listLines().empty());
    EXPECT_FALSE(fs::exists(dir.File("life.bin.sdd")));
    EXPECT_FALSE(fs::exists(dir.File("_tmp_life.bin")));
    // A save that comes after the removal (a range worker's or a stop's, begun before it) brings back
    // neither the line nor the index.
    task->UpdateTaskList(false, false);
    EXPECT_TRUE(listLines().empty());
    EXPECT_FALSE(fs::exists(dir.File("life.bin.sdd")));
}

// A delete can reach a task between its stop and the stop's save (the stop's settling is queued after
// the delete's), and a delete may come to a running task: either way the index the removal leaves is
// the last one and says what is on disk. Files the person keeps come back with their progress, and a
// kill before a delete's line removal is on disk brings the task back with its data.
TEST_F(DownTaskTest, ARemovalLeavesAnIndexOfWhatIsOnDiskWhateverCameBefore) {
    struct TCase {
        const char* name;
        bool stopFirst;  // a stop began (its workers taken out) and is settled only after the removal
    };
    // The test hands the data in itself.
    host.ManualWorkers = true;
    host.Serve.Byte = nullptr;
    for (const TCase& c : {TCase{"stopped.bin", true}, TCase{"running.bin", false}}) {
        SCOPED_TRACE(c.name);
        auto task = create(linkRecord(c.name, 4 * 262144));
        ASSERT_TRUE(task->CreateFiles());
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = std::string("http://127.0.0.1/") + c.name;
        info.Resume = 1;  // the test servers serve ranges
        task->StartServerSource(info);
        TServerWorker& worker = *host.LastWorker;
        int64_t start = 0;
        int64_t end = 0;
        task->NextRange(worker, start, end, -1);
        end = std::min(end, start + 100 * 1024);
        std::vector<uint8_t> data(size_t(end - start));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = patternAt(start + int64_t(i));
        ASSERT_EQ(task->TakeServerData(worker, data.data(), nullptr, int64_t(data.size()), start),
                  end - start);
        TDownTask::TTakenThreads stopping = c.stopFirst ? task->BeginStop() : nullptr;
        task->TakeThreads().reset();
        task->Remove(false);
        if (stopping) task->SettleStop(std::move(stopping));
        task.reset();

        TDownTaskParam kept;
        kept.IndexFileName = dir.File(std::string(c.name) + ".sdd");
        auto again = create(kept);
        ASSERT_TRUE(again->LoadIndex(false));
        EXPECT_EQ(again->DoneBytes(), end - start);
        std::vector<uint8_t> read(data.size());
        EXPECT_EQ(again->Storage().ReadData(read.data(), int64_t(read.size()), start), int64_t(read.size()));
        EXPECT_EQ(read, data);
    }
}

TEST_F(DownTaskTest, StallRestartsTwentyTimesThenWaitsAndStopRenewsTheBudget) {
    auto task = create(linkRecord("stall.bin", 5000));
    ASSERT_TRUE(task->CreateFiles());
    uint32_t now = 1000000;
    task->SetTickSource([&] { return now; });
    for (int i = 0; i < 20; ++i) {
        now += 30001;
        task->CheckStall();
        EXPECT_NE(task->State(), tsWaiting);
    }
    EXPECT_EQ(task->RestartBudget(), 0);
    now += 30001;
    task->CheckStall();
    EXPECT_EQ(task->State(), tsWaiting);
    task->Start();
    EXPECT_EQ(task->RestartBudget(), 0);  // starting does not renew it
    task->Stop();
    EXPECT_EQ(task->RestartBudget(), 20);
}

TEST_F(DownTaskTest, StatisticsWithoutTimeOrSourcesDivideByNothing) {
    auto task = create(linkRecord("stats.bin", 5000));
    ASSERT_TRUE(task->CreateFiles());
    uint32_t now = 5000;
    task->SetTickSource([&] { return now; });
    addSources(*task, 1);  // no server: the host makes no worker, so none is kept
    task->UpdateStatistics();
    EXPECT_EQ(task->AverageSpeed(), 0);
    EXPECT_EQ(task->SpeedInfos().CurrentSpeed, 0);
}

TEST_F(DownTaskTest, ThrottleReturnsAtOnceWhenTheWorkerStops) {
    auto task = create(linkRecord("slow.bin", 5000));
    ASSERT_TRUE(task->CreateFiles());
    host.DownloadBudget() = 0;
    test::TTestSource worker(*task, 999, host.Serve, 4096, false);
    std::atomic<bool> returned{false};
    std::jthread t([&] {
        task->ThrottleWorker(worker, nullptr);
        returned = true;
    });
    worker.Stop();
    task->RefillBudgets();  // wakes waiting workers; the service budget stays empty
    t.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(DownTaskTest, TakenFileNames) {
    struct Case {
        const char* ours;
        const char* resolved;
        const char* expected;
    };
    const Case cases[] = {
        {"report.pdf", "data.pdf", "report.pdf"},
        {"report.pdf", "data.zip", "report.pdf.zip"},
        {"report.pdf", "index.php", "index.php"},
        {"report.pdf", "data", "data"},
        {"report.pdf", "../../etc/passwd", "passwd"},
        {"report.pdf", "..", "report.pdf"},
        {"x", "a\\b\\c.iso", "c.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolved);
        auto task = create(urlRecord("http://127.0.0.1/x", c.ours));
        task->TakeFileName(c.resolved);
        EXPECT_EQ(task->Record().FileName, c.expected);
        EXPECT_EQ(task->Record().DestFileName, dir.File(c.expected));
    }
}

TEST_F(DownTaskTest, TheTenMegabyteOfferRepeatsUntilTaken) {
    host.BTEnabled = true;
    auto task = create(linkRecord("big.bin", 11 << 20));
    ASSERT_TRUE(task->CreateFiles());
    task->CheckAnnounce();
    EXPECT_EQ(host.Offers.load(), 0);
    addSources(*task, 3);
    ASSERT_TRUE(host.WaitFinished(1));
    task->CheckAnnounce();
    task->CheckAnnounce();
    EXPECT_EQ(host.Offers.load(), 2);
    host.OfferAnswer = true;
    task->CheckAnnounce();
    task->CheckAnnounce();
    EXPECT_EQ(host.Offers.load(), 3);
}

TEST_F(DownTaskTest, IndexThatCannotBeReadOrIsRejected) {
    TDownTaskParam p;
    p.IndexFileName = dir.File("missing.sdd");
    auto missing = create(p);
    EXPECT_FALSE(missing->LoadIndex(true));

    test::WriteFile(dir.File("short.sdd"), std::string(100, 'x'));
    p.IndexFileName = dir.File("short.sdd");
    auto rejected = create(p);
    EXPECT_TRUE(rejected->LoadIndex(true));  // the list line stays
    EXPECT_EQ(rejected->State(), tsFailed);
    rejected->Start();
    EXPECT_EQ(rejected->State(), tsFailed);  // and it does not run
    // Stopping it (as a stop of all tasks does) and saving the list leave its file as it was.
    rejected->Stop();
    rejected->UpdateTaskList(false, false);
    EXPECT_EQ(test::ReadFile(dir.File("short.sdd")), std::string(100, 'x'));
}

// The real resolver against real servers: an HTTP and an FTP address resolve, create their files
// under the resolved name and finish.
TEST_F(DownTaskTest, HttpAndFtpAddressesResolveTakeDataAndFinish) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "web.bin", 300000);
    test::VsftpdServer ftp;
    test::WritePatternFile(ftp.root() / "ftp.bin", 200000);
    const std::vector<std::pair<std::string, std::string>> sources{
        {nginx.Url("/files/web.bin"), "web.bin"},
        {"ftp://127.0.0.1:" + std::to_string(ftp.port()) + ftp.Path("ftp.bin"), "ftp.bin"},
    };
    size_t finishes = 0;
    for (const auto& [url, name] : sources) {
        SCOPED_TRACE(url);
        auto task = create(urlRecord(url, "unnamed"));
        task->BeginResolve("", url);
        ASSERT_TRUE(host.RunMainLoopUntil([&] { return task->FilesCreated(); }));
        EXPECT_EQ(task->Record().FileName, name);
        EXPECT_EQ(task->Record().FileSize, name == "web.bin" ? 300000 : 200000);
        EXPECT_EQ(task->ResolverCount(), 1u);
        ASSERT_TRUE(host.WaitFinished(++finishes));
        task->WaitForFinish();
        EXPECT_TRUE(isPattern(dir.File(name), task->Record().FileSize));
    }
}

// The completion of a resolver is queued for the main thread; the task stops meanwhile and frees its
// resolvers. The queued work still holds its resolver, finds it no longer listed and does nothing.
TEST_F(DownTaskTest, AQueuedResolutionOfAStoppedTaskChangesNothing) {
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "late.bin", 5000);
    auto task = create(urlRecord(nginx.Url("/files/late.bin"), "late.bin"));
    task->BeginResolve("", nginx.Url("/files/late.bin"));
    ASSERT_TRUE(host.WaitPosted(1));
    EXPECT_TRUE(task->Stop());
    EXPECT_EQ(task->ResolverCount(), 0u);
    EXPECT_EQ(host.Queue.Drain(), 1u);
    EXPECT_FALSE(task->FilesCreated());
    EXPECT_EQ(task->State(), tsStopped);
}

TEST_F(DownTaskTest, FailedResolutionFailsATaskWithNothingElseToTry) {
    test::NginxServer nginx;
    auto task = create(urlRecord(nginx.Url("/files/none.bin"), "none.bin"));
    task->BeginResolve("", nginx.Url("/files/none.bin"));
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return !task->Resolving() && task->State() != tsInit; }));
    EXPECT_EQ(task->State(), tsFailed);
    EXPECT_FALSE(task->FilesCreated());
}

// A range worker that gives up says why, and the task keeps that as its reason once the worker is
// dropped; the reason goes when the task starts again.
TEST_F(DownTaskTest, ARangeWorkerThatGivesUpLeavesItsReasonWithTheTask) {
    // The probe hears of a 300000-byte file; every later request is refused by the server.
    std::atomic<int> served{0};
    test::ScriptedServer server([&served](int fd) {
        test::ScriptedServer::ReadHead(fd);
        test::ScriptedServer::SendAll(
            fd, served++ == 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-2/300000\r\n"
                                "Content-Length: 2\r\n\r\nab"
                              : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    host.RealWorkers = true;
    const std::string url = server.Url("/busy.bin");
    auto task = create(urlRecord(url, "busy.bin"));
    task->BeginResolve("", url);
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return task->FilesCreated(); }));
    EXPECT_EQ(task->FailReason(), "");
    // Three refused requests a second apart, then the worker stops; the scheduler's step drops it.
    ASSERT_TRUE(host.RunMainLoopUntil(
        [&] {
            task->ManageSources();
            return !task->FailReason().empty();
        },
        30000));
    EXPECT_EQ(task->FailReason(), "HTTP 503 Service Unavailable");
    task->Stop();
    task->Start();
    EXPECT_EQ(task->FailReason(), "");
}

// A redirect to a file:// address can never be fetched: the task fails at once with the reason
// instead of sitting in its first state for minutes.
TEST_F(DownTaskTest, ARedirectToAFileAddressFailsTheTaskAtOnceWithTheReason) {
    test::NginxServer nginx;
    auto task = create(urlRecord(nginx.Url("/tofile/x.bin"), "x.bin"));
    task->BeginResolve("", nginx.Url("/tofile/x.bin"));
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return !task->Resolving() && task->State() != tsInit; }, 15000));
    EXPECT_EQ(task->State(), tsFailed);
    EXPECT_FALSE(task->ErrorText().empty());
    EXPECT_FALSE(task->FilesCreated());
}

// A pick code resolves through the web service into mirror infos; one mirror resolves into the files
// and a worker; a code that needs a login fails the task and raises the login event.
TEST_F(DownTaskTest, NetDiskPickCodeResolvesThroughItsMirrorOrAsksForLogin) {
    signal(SIGPIPE, SIG_IGN);
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "m.bin", 250000);
    test::TempFolder conf;
    test::WriteFile(conf / "web.ini",
                    "[pick:abcd1234]\nFileName=../m.bin\nSha1=00112233445566778899aabbccddeeff00112233\n"
                    "Url1=" +
                        nginx.Url("/files/m.bin") + "\n[pick:beef5678]\nState=0\nMessage=请先登录\n");
    test::TStandinProcess web(SORREL_STANDIN_WEB, {"--port", "0", "--config", (conf / "web.ini").string()});
    const TNetDiskHosts saved = NetDiskHosts();
    const std::string site = "127.0.0.1:" + std::to_string(web.Port);
    SetNetDiskHosts({site, site, "", ""});

    const std::string page = "http://" + site + "/file/abcd1234";
    auto task = create(urlRecord(page, "page"));
    task->BeginResolve("", page);
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return task->PendingInfoCount() == 1; }));
    EXPECT_EQ(task->Record().FileName, "m.bin");
    EXPECT_EQ(task->State(), tsConnecting);
    EXPECT_EQ(AsciiLower(SHA1DigestToHex(task->Record().SHA1Hash)),
              "00112233445566778899aabbccddeeff00112233");
    const TP2SSourceInfo mirror = task->PendingInfos().front();
    task->BeginResolve(mirror.Referer, mirror.Url);  // as the source management does
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return task->FilesCreated(); }))
        << int(task->State()) << " " << task->ResolverCount() << " " << task->ErrorText();
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    EXPECT_TRUE(isPattern(dir.File("m.bin"), 250000));

    const std::string login = "http://" + site + "/file/beef5678";
    auto refused = create(urlRecord(login, "page"));
    refused->BeginResolve("", login);
    ASSERT_TRUE(host.RunMainLoopUntil([&] { return !refused->Resolving() && refused->State() == tsFailed; }));
    EXPECT_EQ(refused->ErrorText(), "请先登录");
    EXPECT_EQ(host.PickCodeErrors.load(), 1);
    SetNetDiskHosts(saved);
}

// A task killed in the middle of its intake continues from its index in a new task: the index never
// claims a block that is not on disk, and the file ends right.
TEST(DownTaskCrash, KilledMidIntakeThenLoadIndexContinues) {
    // No thread may run in this process when it forks: the host comes after.
    TempFolder dir;
    const int64_t size = 6 * 1048576 + 777;
    const std::string name = "crash.bin";
    TDownTaskParam p;
    p.FileSize = size;
    p.FileName = name;
    p.DestFileName = dir.File(name);
    p.IndexFileName = p.DestFileName + ".sdd";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        TTestHost childHost(dir.File("Data/DownTask.lst"));
        childHost.Serve.Byte = patternAt;
        childHost.Shuffle = true;
        std::atomic<int64_t> fed{0};
        childHost.Serve.Spoil = [&](int64_t, std::vector<uint8_t>& bytes) {
            // Never the whole file, however late the kill comes: past two thirds the feeders wait for it.
            while (fed.load() > 2 * size / 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fed.fetch_add(int64_t(bytes.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // slow enough to be killed halfway
        };
        auto task = TDownTask::Create(childHost, "", p);
        if (!task || !task->CreateFiles()) ::_exit(1);
        for (int i = 0; i < 3; ++i) {
            TP2SSourceInfo info;
            info.Url = info.EffectiveUrl = "http://127.0.0.1/c.bin";
            info.Resume = 1;  // the test servers serve ranges
            task->StartServerSource(info);
        }
        bool told = false;
        for (;;) {
            // The parent kills only after a save that followed a third of the file: some of it is then
            // on record however slow or fast the feeders were.
            const bool third = fed.load() > size / 3;
            task->UpdateTaskList(false, false);  // saves as often as it can until killed
            if (third && !told) {
                told = true;
                const char c = 1;
                (void)!::write(ready[1], &c, 1);
            }
        }
    }
    ::close(ready[1]);
    char c = 0;
    pollfd readable{ready[0], POLLIN, 0};
    const bool told = ::poll(&readable, 1, 120000) == 1 && ::read(ready[0], &c, 1) == 1;
    if (!told) ::kill(child, SIGKILL);
    ASSERT_TRUE(told);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    TTestHost host(dir.File("Data/DownTask.lst"));
    host.Serve.Byte = patternAt;
    TDownTaskParam loaded;
    loaded.IndexFileName = dir.File(name + ".sdd");
    auto task = TDownTask::Create(host, "", loaded);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->LoadIndex(true));
    EXPECT_EQ(task->State(), tsInit);
    const int64_t done = task->DoneBytes();
    EXPECT_GT(done, 0);
    EXPECT_LT(done, size);
    // Every block the index claims holds the right bytes.
    const std::vector<uint8_t> bytes = readFile(dir.File("_tmp_" + name));
    ASSERT_EQ(int64_t(bytes.size()), size);
    const TFileLayout& layout = task->Storage().Layout();
    for (int32_t b = 0; b < layout.Blocks; ++b) {
        if (!task->Storage().IsBlockOnDisk(b)) continue;
        const int64_t end = std::min<int64_t>(layout.BlockOffset(b) + kBlockSize, size);
        for (int64_t i = layout.BlockOffset(b); i < end; ++i)
            ASSERT_EQ(bytes[size_t(i)], patternAt(i)) << "block " << b;
    }
    task->Move(TTaskEvent::Seek);
    for (int i = 0; i < 3; ++i) {
        TP2SSourceInfo info;
        info.Url = info.EffectiveUrl = "http://127.0.0.1/c.bin";
        info.Resume = 1;  // the test servers serve ranges
        task->StartServerSource(info);
    }
    ASSERT_TRUE(host.WaitFinished(1));
    task->WaitForFinish();
    EXPECT_TRUE(isPattern(dir.File(name), size));
}

// The disk fills up halfway: the task fails with the disk-full text, and the index still claims
// exactly the blocks that reached the disk before.
TEST(DownTaskCrash, AFullDiskDuringIntakeFailsTheTaskAndLosesNothingElse) {
    const int result = test::RunWithPrivateMounts([] {
        char folder[] = "/tmp/sorrel-taskfull-XXXXXX";
        if (!::mkdtemp(folder) || !test::MountSmallFileSystem(folder, "8m")) return test::kCannotMount;
        const std::string root = folder;
        const int64_t size = 4 << 20;
        const int64_t half = size / 2;
        int code = 0;
        {
            TTestHost full(root + "/DownTask.lst");
            full.ManualWorkers = true;
            TDownTaskParam p;
            p.FileSize = size;
            p.FileName = "full.bin";
            p.DestFileName = root + "/full.bin";
            p.IndexFileName = p.DestFileName + ".sdd";
            auto task = TDownTask::Create(full, "", p);
            if (!task || !task->CreateFiles()) ::_exit(2);
            TP2SSourceInfo info;
            info.Url = info.EffectiveUrl = "http://127.0.0.1/full.bin";
            info.Resume = 1;  // the test servers serve ranges
            task->StartServerSource(info);
            TServerWorker& worker = *full.LastWorker;
            std::vector<uint8_t> piece(65536);
            auto feed = [&](int64_t from, int64_t to) {
                for (int64_t at = from; at < to; at += int64_t(piece.size())) {
                    for (size_t i = 0; i < piece.size(); ++i)
                        piece[i] = patternAt(at + int64_t(i));
                    task->TakeServerData(worker, piece.data(), nullptr, int64_t(piece.size()), at);
                }
            };
            feed(0, half);
            // The first half reaches the disk on the write cache's thread (late, on a busy machine) and
            // is recorded before the disk fills: what was recorded then must not be lost.
            const auto firstHalfOnDisk = [&] {
                task->Lock();
                bool all = true;
                for (int64_t b = 0; b < half / kBlockSize && all; ++b)
                    all = task->Storage().IsBlockOnDisk(int32_t(b));
                task->Unlock();
                return all;
            };
            if (!test::PollUntil(firstHalfOnDisk, std::chrono::seconds(60))) ::_exit(8);
            task->UpdateTaskList(false, false);
            // The second half's space is given back and taken by another file.
            const int fd = ::open((root + "/_tmp_full.bin").c_str(), O_RDWR);
            if (fd < 0 || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, half, size - half) != 0)
                ::_exit(77);
            ::close(fd);
            std::ofstream filler(root + "/filler", std::ios::binary);
            const std::vector<char> block(65536, 'f');
            while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
            }
            feed(half, size);
            task->UpdateTaskList(false, false);
            if (task->State() != tsFailed)
                code = 3;
            else if (task->ErrorText() != kDiskFullText)
                code = 4;
            // Started again once there is room: what the disk refused is fetched again, not taken as had.
            // The filler is closed first: an open file keeps its space after the unlink, and the stop's
            // save would fail then, leaving the index saved before the disk filled.
            filler.close();
            ::unlink((root + "/filler").c_str());
            task->Start();
            task->Lock();
            for (int32_t b = 0; b < task->Storage().Layout().Blocks && code == 0; ++b)
                if (task->Storage().BlockState(b) == TFileManager::kBlockReceived &&
                    !task->Storage().IsBlockOnDisk(b))
                    code = 10;
            task->Unlock();
            task->Stop();
        }
        // The disk refused part of the data, perhaps while the task was being checked: nothing may be
        // finished from what it holds.
        if (std::filesystem::exists(root + "/full.bin")) ::_exit(9);
        {
            TTestHost again(root + "/DownTask.lst");
            TDownTaskParam loaded;
            loaded.IndexFileName = root + "/full.bin.sdd";
            auto task = TDownTask::Create(again, "", loaded);
            if (!task->LoadIndex(false)) code = 5;
            // What the first half recorded stays; a piece of the second half that did reach the disk may
            // be kept too, and every block kept must hold its bytes.
            else if (task->DoneBytes() < half)
                code = 6;
            std::vector<uint8_t> bytes;
            ReadWholeFile(root + "/_tmp_full.bin", bytes);
            for (int32_t b = 0; b < task->Storage().Layout().Blocks && code == 0; ++b)
                if (task->Storage().IsBlockOnDisk(b))
                    for (int64_t i = int64_t(b) * kBlockSize; i < int64_t(b + 1) * kBlockSize; ++i)
                        if (bytes[size_t(i)] != patternAt(i)) code = 7;
        }
        ::umount2(folder, MNT_DETACH);
        ::rmdir(folder);
        return code;
    });
    if (result == test::kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(result, 0);
}

// A data file damaged while the service was away: the segments the index holds as checked are read
// again, and a damaged one is fetched again instead of finishing as a wrong file, after a stop that
// was not clean and after a clean one alike (the file is not as the stop's save recorded it). A check
// left for after the load (the task listed first) holds the task from starting until it has run, and
// then finds the same.
TEST_F(DownTaskTest, DamagedCheckedSegmentsOfADataFileChangedWhileAwayAreFetchedAgain) {
    const int64_t size = 3 * 256 * 1024;  // three segments of 256 KiB
    const std::string name = "damaged.bin";
    host.Serve.Byte = nullptr;  // the test hands the data in itself
    host.ManualWorkers = true;
    auto task = create(linkRecord(name, size));
    ASSERT_TRUE(task->CreateFiles());
    addSources(*task, 1);
    TServerWorker& worker = *host.LastWorker;
    std::vector<uint8_t> piece(65536);
    for (int64_t at = 0; at < 2 * 256 * 1024; at += int64_t(piece.size())) {
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = patternAt(at + int64_t(i));
        ASSERT_EQ(task->TakeServerData(worker, piece.data(), nullptr, int64_t(piece.size()), at),
                  int64_t(piece.size()));
    }
    ASSERT_TRUE(task->Storage().WaitSegmentHash(0));
    ASSERT_TRUE(task->Storage().WaitSegmentHash(1));
    task->Stop();
    task.reset();
    {
        std::fstream data(dir.File("_tmp_" + name), std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(1000);
        data.put(char(~patternAt(1000)));
    }
    for (auto [unclean, deferred] : {std::pair{false, false}, {true, false}, {true, true}}) {
        SCOPED_TRACE(unclean ? (deferred ? "unclean, checked after the load" : "unclean") : "clean");
        TTestHost again(dir.File("Data/DownTask.lst"));
        again.Unclean = unclean;
        TDownTaskParam loaded;
        loaded.IndexFileName = dir.File(name + ".sdd");
        auto reloaded = TDownTask::Create(again, "", loaded);
        ASSERT_TRUE(reloaded->LoadIndex(deferred, deferred));
        if (deferred) {
            // Shown as its index says, started into waiting and not past it, until checked.
            EXPECT_TRUE(reloaded->CheckPending());
            EXPECT_EQ(reloaded->DoneBytes(), 2 * 256 * 1024);
            EXPECT_EQ(reloaded->State(), tsWaiting);
            reloaded->Start();
            EXPECT_EQ(reloaded->State(), tsWaiting);
            EXPECT_FALSE(reloaded->WaitingDue());
            reloaded->CheckAfterLoad();
            EXPECT_FALSE(reloaded->CheckPending());
            EXPECT_EQ(reloaded->State(), tsWaiting);
            EXPECT_TRUE(reloaded->WaitingDue());
        }
        EXPECT_EQ(reloaded->DoneBytes(), 256 * 1024);
        EXPECT_EQ(reloaded->Storage().Segment(0).State, TFileManager::kSegmentFree);
        EXPECT_EQ(reloaded->Storage().Segment(1).State, TFileManager::kSegmentComplete);
    }
    // Checked after the load, the file is recorded as the service's own: the next start, left idle
    // meanwhile, trusts it as it is.
    TTestHost last(dir.File("Data/DownTask.lst"));
    TDownTaskParam loaded;
    loaded.IndexFileName = dir.File(name + ".sdd");
    auto reloaded = TDownTask::Create(last, "", loaded);
    ASSERT_TRUE(reloaded->LoadIndex(true, true));
    EXPECT_FALSE(reloaded->CheckPending());
    EXPECT_FALSE(reloaded->Storage().DataChangedWhileAway());
    EXPECT_EQ(reloaded->DoneBytes(), 256 * 1024);
}

// Killed at each moment of a finish, the task comes back either unfinished with all its data in, or
// finished and recorded (once: the history row is keyed by its path) with no index or line left.
TEST(DownTaskCrash, KilledAtEachMomentOfTheFinishLosesNothing) {
    struct TCase {
        const char* moment;
        bool destinationTaken;
        bool recorded;  // the restart finds the file moved and records it
    };
    const TCase cases[] = {
        {"finish-before-move", false, false},
        {"finish-after-move", false, true},
        {"finish-after-move", true, true},
        {"finish-after-record", false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + (c.destinationTaken ? " (name taken)" : ""));
        TempFolder dir;
        const int64_t size = 300 * 1024 + 5;
        const std::string name = "fin.bin";
        const std::string list = dir.File("Data/DownTask.lst");
        TDownTaskParam p;
        p.FileSize = size;
        p.FileName = name;
        p.DestFileName = dir.File(name);
        p.IndexFileName = p.DestFileName + ".sdd";
        // No thread may run in this process when it forks: the hosts come after.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("SORREL_CRASH_AT", c.moment, 1);
            TTestHost childHost(list);
            childHost.Serve.Byte = patternAt;
            auto task = TDownTask::Create(childHost, "", p);
            if (!task || !task->CreateFiles()) ::_exit(1);
            // Someone takes the name while the task downloads.
            if (c.destinationTaken) std::ofstream(p.DestFileName) << "mine";
            TP2SSourceInfo info;
            info.Url = info.EffectiveUrl = "http://127.0.0.1/fin.bin";
            info.Resume = 1;  // the test servers serve ranges
            task->StartServerSource(info);
            childHost.WaitFinished(1, 60000);
            task->WaitForFinish();  // every crash point lies before the finish step's end
            ::_exit(2);             // the crash point was never reached
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string moved = dir.File(c.destinationTaken ? "fin(1).bin" : name);

        TTestHost host(list);
        host.Serve.Byte = patternAt;
        const std::vector<std::string> lines = ReadTaskList(list);
        ASSERT_EQ(lines.size(), 1u);
        TDownTaskParam loaded;
        loaded.IndexFileName = lines[0];
        auto task = TDownTask::Create(host, "", loaded);
        ASSERT_TRUE(task);
        ASSERT_TRUE(task->LoadIndex(true));
        if (c.recorded) {
            EXPECT_EQ(task->State(), tsFinished);
            ASSERT_EQ(host.Finished().size(), 1u);
            EXPECT_EQ(host.Finished()[0], moved);
            EXPECT_TRUE(isPattern(moved, size));
            EXPECT_FALSE(fs::exists(lines[0]));
            EXPECT_TRUE(ReadTaskList(list).empty());
            continue;
        }
        // Not moved yet: all the data is in and the task finishes as usual.
        EXPECT_EQ(task->State(), tsInit);
        EXPECT_EQ(task->DoneBytes(), size);
        EXPECT_TRUE(task->CheckComplete());
        task->AllDataReceived();
        ASSERT_TRUE(host.WaitFinished(1));
        task->WaitForFinish();
        EXPECT_TRUE(isPattern(moved, size));
        EXPECT_TRUE(ReadTaskList(list).empty());
    }
}

}  // namespace
}  // namespace sorrel
