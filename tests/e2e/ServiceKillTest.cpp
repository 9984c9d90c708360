// The kill harness: the real SorrelSrv killed with SIGKILL at the moments where a kill hurts most (a
// crash point named in SORREL_CRASH_AT) and at random moments after adds were answered, then started
// again and checked only through the command protocol and the files: every answered task is back, a
// finished file is recorded exactly once, and nothing is left behind that no task claims.
//
// SORREL_KILL_TRIALS sets the number of random trials (a few by default; 50 for the figure in the
// notes). Each trial prints the work a kill during a download lost.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "client/channel/DataModulefrm.h"
#include "common/DBManagerUnit.h"
#include "common/SHA1.h"
#include "common/TaskIndexFile.h"
#include "common/UrlLinkClass.h"
#include "platform/IniFile.h"
#include "service/storage/TaskListFile.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

// The environment of a service whose process kills itself at the named moment.
std::vector<std::string> crashingAt(const char* moment) {
    return {std::string("SORREL_CRASH_AT=") + moment};
}

// What the download folder holds that no line of the list claims: indexes not listed, temporary data
// files whose index is not listed, and torn replace temporaries.
std::vector<std::string> orphans(const fs::path& root) {
    const std::vector<std::string> lines = ReadTaskList((root / "data/DownTask.lst").string());
    const std::set<std::string> listed(lines.begin(), lines.end());
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root / "down")) {
        const std::string name = entry.path().filename().string();
        const std::string folder = (root / "down").string() + "/";
        if (name.find(".tmp.") != std::string::npos) found.push_back(name);
        if (name.ends_with(".sdd") && !listed.count(folder + name)) found.push_back(name);
        if (name.starts_with("_tmp_") && !listed.count(folder + name.substr(5) + ".sdd"))
            found.push_back(name);
    }
    return found;
}

// The bytes a task text says are in, from its progress percentage.
int64_t doneBytes(const std::string& text, uint64_t size) {
    const std::string progress = test::TaskTextValue(text, "Progress");
    return progress.empty() ? 0 : int64_t(std::stod(progress) / 100.0 * double(size));
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes a task's index says are on disk (blocks present; 0 when it cannot be read).
int64_t indexedBytes(const fs::path& index) {
    const std::string bytes = readText(index);
    TTaskIndex decoded;
    TFileLayout layout;
    if (!DecodeTaskIndex(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), decoded,
                         layout))
        return 0;
    int64_t blocks = 0;
    for (uint8_t b : decoded.BlockBitmap)
        blocks += __builtin_popcount(b);
    return blocks * 1024;
}

int historyRows(const fs::path& root, const std::string& destination) {
    TDBManager history((root / "data/Data/HisData.db").string());
    auto rows = history.OpenQuery("SELECT ID FROM DownFileHis WHERE FileName = ?", {destination});
    return rows ? rows->Count() : -1;
}

// Killed at each moment of a finish, the service comes back with the file finished and recorded once,
// or with the task whole and able to finish; nothing is left behind either way.
TEST(ServiceKill, KilledAtEachMomentOfTheFinishTheFileEndsRecordedOnce) {
    test::NginxServer nginx;
    constexpr uint64_t kSize = 3 * 1024 * 1024 + 77;
    test::WritePatternFile(nginx.www() / "fin.bin", kSize);
    for (const char* moment : {"finish-before-move", "finish-after-move", "finish-after-record"}) {
        SCOPED_TRACE(moment);
        TempFolder root;
        test::WriteServiceSettings(root.path());
        {
            auto started = test::StartConnected(root.path(), crashingAt(moment));
            ASSERT_TRUE(started.Dm) << started.Service->LogText();
            auto& service = started.Service;
            auto& dm = started.Dm;
            TDownTaskParam param;
            param.MainUrl = nginx.Url("/files/fin.bin");
            int32_t handle = 0;
            // On a loaded machine the add's answer can come after the client's last try (the task is
            // added all the same): what counts is the service reaching its moment and being killed.
            (void)dm->AddDownTask(param, false, false, &handle);
            int status = 0;
            ASSERT_TRUE(service->WaitExit(60s, status)) << dm->GetTaskInfo(uint32_t(handle));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        // The download starts before its line is on disk; on a loaded machine it can reach its finish
        // first, and a kill then leaves no line: the add was never answered, so nothing of it comes
        // back, and nothing of it may stay.
        const bool listed = !ReadTaskList((root.path() / "data/DownTask.lst").string()).empty();
        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        auto& service = started.Service;
        auto& dm = started.Dm;
        const std::string destination = (root.path() / "down/fin.bin").string();
        if (!listed) {
            std::printf("%s: killed before the add's line was on disk\n", moment);
            EXPECT_TRUE(test::PollUntil([&] { return orphans(root.path()).empty(); }, 20s))
                << testing::PrintToString(orphans(root.path()));
            continue;
        }
        // A task brought back unfinished finishes once started. The service answers while it still
        // reads its list (slowly on a loaded machine, re-hashing after the kill), and a start-all sent
        // before the task is listed finds nothing: start it whenever it is seen stopped.
        ASSERT_TRUE(test::PollUntil(
            [&] {
                if (dm->GetTaskCount() != 0 &&
                    test::TaskTextValue(dm->GetTaskInfoByIndex(0), "DownStatus") == "停止")
                    dm->StartAllTasks();
                return dm->GetTaskCount() == 0 && historyRows(root.path(), destination) >= 1;
            },
            60s))
            << dm->GetTaskInfoByIndex(0) << "\n"
            << service->LogText();
        EXPECT_EQ(historyRows(root.path(), destination), 1);
        EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "fin.bin"));
        // The line and then the index go through the list writer, after the task has left the count.
        test::PollUntil(
            [&] {
                return ReadTaskList((root.path() / "data/DownTask.lst").string()).empty() &&
                       orphans(root.path()).empty();
            },
            20s);
        EXPECT_TRUE(ReadTaskList((root.path() / "data/DownTask.lst").string()).empty());
        EXPECT_EQ(orphans(root.path()), std::vector<std::string>{});
    }
}

// A task that waited for a slot gets its files when its address is resolved; the index saved at its
// add (the header alone, naming its files) is not saved again then. Killed right after the files are
// made, the service comes back with the task, which finishes under its own name, recorded once, and
// leaves nothing behind.
TEST(ServiceKill, KilledRightAfterAWaitingTasksFilesAreMadeItComesBackAndFinishes) {
    test::NginxServer nginx;
    constexpr uint64_t kSize = 1024 * 1024 + 5;
    test::WritePatternFile(nginx.www() / "late.bin", kSize);
    TempFolder root;
    test::WriteServiceSettings(root.path());
    TIniFile((root.path() / "data/Syscfg.ini").string()).WriteInteger("TransportSet", "DownTaskNum", 1);
    {
        auto started = test::StartConnected(root.path(), crashingAt("files-made-before-save"));
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        auto& service = started.Service;
        auto& dm = started.Dm;
        // A file link no peer serves holds the one slot (its files are made at its add, without a
        // resolve); the address waits, its line and header saved, until the link is deleted.
        TDownTaskParam holder;
        TSHA1Digest hash{};
        hash.fill(0x5a);
        holder.MainUrl = "sorrel://|file|hold.bin|5000|" + SHA1DigestToHex(hash) + "|/";
        int32_t holderHandle = 0;
        ASSERT_TRUE(dm->AddDownTask(holder, false, false, &holderHandle));
        TDownTaskParam late;
        late.MainUrl = nginx.Url("/files/late.bin");
        int32_t lateHandle = 0;
        ASSERT_TRUE(dm->AddDownTask(late, false, false, &lateHandle));
        dm->DeleteTask(uint32_t(holderHandle), true);
        int status = 0;
        ASSERT_TRUE(service->WaitExit(60s, status)) << dm->GetTaskInfo(uint32_t(lateHandle));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // Left by the kill: the data file made, and the index as the add saved it (its header alone).
    EXPECT_TRUE(fs::exists(root.path() / "down/_tmp_late.bin"));
    EXPECT_EQ(fs::file_size(root.path() / "down/late.bin.sdd"), uintmax_t(kTaskIndexHeaderSize));
    // The holder's removal may not have reached the disk before the kill: back, it would hold the one
    // slot for ever.
    TIniFile((root.path() / "data/Syscfg.ini").string()).WriteInteger("TransportSet", "DownTaskNum", 5);
    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    auto& service = started.Service;
    auto& dm = started.Dm;
    const std::string destination = (root.path() / "down/late.bin").string();
    ASSERT_TRUE(test::PollUntil(
        [&] {
            for (int i = 0; i < dm->GetTaskCount(); ++i)
                if (test::TaskTextValue(dm->GetTaskInfoByIndex(i), "DownStatus") == "停止")
                    dm->StartAllTasks();
            return historyRows(root.path(), destination) >= 1;
        },
        60s))
        << dm->GetTaskInfoByIndex(0) << "\n"
        << service->LogText();
    EXPECT_EQ(historyRows(root.path(), destination), 1);
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "late.bin"));
    EXPECT_FALSE(fs::exists(root.path() / "down/late(1).bin"));
    test::PollUntil([&] { return orphans(root.path()).empty(); }, 20s);
    EXPECT_EQ(orphans(root.path()), std::vector<std::string>{});
}

// Random kills shortly after adds were answered (some tasks downloading, some waiting for a slot, some
// whose address is still being resolved): every answered task is back, and nothing is orphaned.
TEST(ServiceKill, RandomKillsLoseNoAnsweredTaskAndLeaveNoOrphans) {
    const char* trialsText = std::getenv("SORREL_KILL_TRIALS");
    const int trials = trialsText ? std::max(1, std::atoi(trialsText)) : 3;
    test::NginxServer nginx;
    constexpr uint64_t kSize = 64ull * 1024 * 1024;
    test::WritePatternFile(nginx.www() / "big.bin", kSize);
    std::mt19937 random(std::random_device{}());
    std::vector<double> lostMiB;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TempFolder root;
        test::WriteServiceSettings(root.path());
        const int adds = 2 + int(random() % 7);  // up to 8: the sixth and later wait for a slot
        const int delayMs = int(random() % 11);
        int answered = 0;
        int64_t doneBeforeKill = 0;  // in the view the client had just before the kill
        {
            auto started = test::StartConnected(root.path());
            ASSERT_TRUE(started.Dm) << started.Service->LogText();
            auto& service = started.Service;
            auto& dm = started.Dm;
            int32_t first = 0;
            for (int i = 0; i < adds; ++i) {
                TDownTaskParam param;
                // The first downloads (slowly); the others name servers that never answer, so they stay
                // unresolved or wait for a slot.
                param.MainUrl =
                    i == 0 ? nginx.Url("/slow/big.bin") : "http://127.0.0.1:9/u" + std::to_string(i) + ".bin";
                int32_t handle = 0;
                if (dm->AddDownTask(param, false, false, &handle) && handle > 0) ++answered;
                if (i == 0) first = handle;
                if (i == 0 && trial % 2 == 1) {
                    // Some trials let the download run a while first, to measure the work a kill loses.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 3000));
                }
            }
            doneBeforeKill = doneBytes(dm->GetTaskInfo(uint32_t(first)), kSize);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            service->Signal(SIGKILL);
            int status = 0;
            ASSERT_TRUE(service->WaitExit(10s, status));
        }
        ASSERT_EQ(answered, adds);
        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        auto& service = started.Service;
        auto& dm = started.Dm;
        // Commands may be answered while the list is still being read: asked until it is.
        EXPECT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == answered; }, 10s))
            << dm->GetTaskCount() << "\n"
            << service->LogText();
        std::set<std::string> urls;
        for (int i = 0; i < dm->GetTaskCount(); ++i)
            urls.insert(test::TaskTextValue(dm->GetTaskInfoByIndex(i), "MainUrl"));
        EXPECT_EQ(int(urls.size()), answered);
        EXPECT_TRUE(urls.count(nginx.Url("/slow/big.bin")));
        for (int i = 0; i < dm->GetTaskCount(); ++i) {
            const std::string text = dm->GetTaskInfoByIndex(i);
            if (test::TaskTextValue(text, "MainUrl") != nginx.Url("/slow/big.bin")) continue;
            const int64_t kept = doneBytes(text, kSize);
            lostMiB.push_back(double(std::max<int64_t>(0, doneBeforeKill - kept)) / (1024.0 * 1024));
        }
        EXPECT_EQ(orphans(root.path()), std::vector<std::string>{});
    }
    std::sort(lostMiB.begin(), lostMiB.end());
    if (!lostMiB.empty())
        std::printf("kill harness: %d trials, lost work median %.1f MiB, worst %.1f MiB\n", trials,
                    lostMiB[lostMiB.size() / 2], lostMiB.back());
}

// Killed between an add's index and its first line (the list still empty), or at any moment of a
// delete with files (a stopped task whose index holds data), the service comes back with the task
// whole (killed before its line's removal was on disk: line, index and data there, with the progress
// it had, and it finishes) or with nothing of it: files only its ledger knows of, which the next start
// removes, and nothing else in the download folder, whatever its name.
TEST(ServiceKill, KilledBetweenALineAndItsFilesLeavesNoOrphanAndTouchesNothingElse) {
    test::NginxServer nginx;
    constexpr uint64_t kSize = 8 * 1024 * 1024;
    test::WritePatternFile(nginx.www() / "del.bin", kSize);
    const std::vector<std::string> foreign{"_tmp_notes.txt", "_tmp_",          "report.sdd.tmp.ABC123",
                                           "report.sdd",     "theirs.bin.sdd", "_tmp_theirs.bin"};
    struct Moment {
        const char* name;
        bool deleting;  // else an add
        bool whole;     // the task comes back, else nothing of it
    };
    for (const Moment& m :
         {Moment{"list-before-replace", false, false}, Moment{"list-before-remove", true, true},
          Moment{"list-before-deletes", true, false}, Moment{"list-between-deletes", true, false}}) {
        const char* moment = m.name;
        SCOPED_TRACE(moment);
        const bool deleting = m.deleting;
        TempFolder root;
        test::WriteServiceSettings(root.path());
        int64_t doneAtStop = 0;  // what the stopped task showed before its delete
        for (const std::string& name : foreign) {
            writeText(root.path() / "down" / name, "the person's");
            fs::last_write_time(root.path() / "down" / name, fs::file_time_type::clock::now() - 1h);
        }
        {
            auto started = test::StartConnected(root.path(), crashingAt(moment));
            ASSERT_TRUE(started.Dm) << started.Service->LogText();
            auto& service = started.Service;
            auto& dm = started.Dm;
            TDownTaskParam param;
            // A file link has its size, so its 20 MB data file is made with the add.
            param.MainUrl = deleting ? nginx.Url("/slow/del.bin")
                                     : MakeFileLink(std::string(40, 'A'), "o.bin", 0, 20 << 20);
            int32_t handle = 0;
            (void)dm->AddDownTask(param, false, false, &handle);
            if (deleting) {
                ASSERT_GT(handle, 0);
                ASSERT_TRUE(test::PollUntil(
                    [&] { return doneBytes(dm->GetTaskInfo(uint32_t(handle)), kSize) > 0; }, 60s));
                // Stopped, its index records what it holds; then deleted with its files.
                dm->StopTask(uint32_t(handle));
                ASSERT_TRUE(test::PollUntil(
                    [&] {
                        return test::TaskTextValue(dm->GetTaskInfo(uint32_t(handle)), "DownStatus") == "停止";
                    },
                    30s));
                doneAtStop = doneBytes(dm->GetTaskInfo(uint32_t(handle)), kSize);
                dm->DeleteTask(uint32_t(handle), true);
            }
            int status = 0;
            ASSERT_TRUE(service->WaitExit(60s, status));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        const std::vector<std::string> before = orphans(root.path());
        if (m.whole) {
            // Killed before the line's removal was on disk: the line, its index and its data are there.
            EXPECT_EQ(ReadTaskList((root.path() / "data/DownTask.lst").string()),
                      std::vector<std::string>{(root.path() / "down/del.bin.sdd").string()});
            EXPECT_TRUE(fs::exists(root.path() / "down/del.bin.sdd"));
            EXPECT_EQ(fs::exists(root.path() / "down/_tmp_del.bin")
                          ? fs::file_size(root.path() / "down/_tmp_del.bin")
                          : 0,
                      kSize);
            // The index the stop and the delete left records what the task held (whichever of the two
            // settled first): none of it is fetched again.
            EXPECT_GE(indexedBytes(root.path() / "down/del.bin.sdd"), doneAtStop - 65536)
                << readText(root.path() / "service.log");
        }
        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        auto& dm = started.Dm;
        std::vector<std::string> expected = foreign;
        if (m.whole) {
            // It comes back, and finishes whole.
            ASSERT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 1; }, 30s))
                << ::testing::PrintToString(before);
            EXPECT_GE(doneBytes(dm->GetTaskInfoByIndex(0), kSize), doneAtStop - 65536)
                << dm->GetTaskInfoByIndex(0);
            ASSERT_TRUE(test::PollUntil(
                [&] {
                    if (dm->GetTaskCount() != 0 &&
                        test::TaskTextValue(dm->GetTaskInfoByIndex(0), "DownStatus") == "停止")
                        dm->StartAllTasks();
                    return dm->GetTaskCount() == 0;
                },
                60s))
                << dm->GetTaskInfoByIndex(0);
            EXPECT_EQ(test::Sha1OfFile(root.path() / "down/del.bin"),
                      test::Sha1OfFile(nginx.www() / "del.bin"));
            expected.push_back("del.bin");
        } else {
            EXPECT_EQ(dm->GetTaskCount(), 0) << started.Service->LogText();
        }
        std::sort(expected.begin(), expected.end());
        // Only the person's files are left (and a finished download): the list is read (and swept)
        // before commands are answered.
        std::vector<std::string> left;
        ASSERT_TRUE(test::PollUntil(
            [&] {
                left.clear();
                for (const auto& entry : fs::directory_iterator(root.path() / "down"))
                    left.push_back(entry.path().filename().string());
                std::sort(left.begin(), left.end());
                return left == expected;
            },
            30s))
            << ::testing::PrintToString(left) << " after the kill: " << ::testing::PrintToString(before);
        for (const std::string& name : foreign)
            EXPECT_EQ(readText(root.path() / "down" / name), "the person's") << name;
    }
}

// A burst of 101 deletes sent at once (commands that get no answer, so nothing is sent again) all
// reach the service: its socket's receive buffer holds them.
TEST(ServiceKill, ABurstOfDeletesIsNotLostInTheReceiveBuffer) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    auto& dm = started.Dm;
    std::vector<uint32_t> handles;
    for (int i = 0; i < 101; ++i) {
        TDownTaskParam param;
        param.MainUrl = "http://127.0.0.1:9/burst" + std::to_string(i) + ".bin";
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle)) << i;
        handles.push_back(uint32_t(handle));
    }
    ASSERT_EQ(dm->GetTaskCount(), 101);
    for (uint32_t handle : handles)
        dm->DeleteTask(handle, true);
    EXPECT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 0; }, 30s)) << dm->GetTaskCount();
    EXPECT_TRUE(test::PollUntil(
        [&] { return ReadTaskList((root.path() / "data/DownTask.lst").string()).empty(); }, 10s));
}

}  // namespace
}  // namespace sorrel
