// The Debug rule that nothing waits under a shared lock, and that the download list's sections never
// wait for a task's lock: each kind of wait, done by the real unit that does it, ends a Debug build
// when the rule is broken, and runs when it is kept.
#include <gtest/gtest.h>

#include <functional>

#include "common/UDPClientClass.h"
#include "common/uComonThread.h"
#include "platform/WaitRules.h"
#include "service/manager/TaskManager.h"
#include "service/storage/DataStream.h"
#include "service/storage/FileManager.h"
#include "service/storage/JobPool.h"
#include "service/task/DownTask.h"
#include "tests/common/DanteServer.h"
#include "tests/service/DownTaskHarness.h"
#include "tests/support/TestEnv.h"

namespace sorrel {
namespace {

#ifdef NDEBUG
TEST(WaitRules, AreCheckedInDebugBuildsOnly) {
    GTEST_SKIP() << "the rule is asserted in Debug builds";
}
#else

class WaitRules : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Runs the wait as it is, then dies running it under a shared lock with the wait's own message.
    void expectFiresUnderSharedLock(const std::function<void()>& wait, const char* message) {
        wait();
        EXPECT_DEATH(
            {
                TSharedRecursiveMutex shared;
                std::lock_guard guard(shared);
                wait();
            },
            message);
    }
    test::TempFolder dir;
};

TEST_F(WaitRules, AConditionWaitForTheSegmentChecks) {
    TJobPool pool(1);
    auto closeFile = [&] {
        TFileManager fm(nullptr, &pool);
        fm.Param.FileSize = 4096;
        fm.Param.FileName = "w.bin";
        fm.Param.TempFileName = dir.File("w.bin.sd");
        fm.Param.DestFileName = dir.File("w.bin");
        fm.IndexFileName = dir.File("w.bin.sdd");
        ASSERT_TRUE(fm.InitLayout());
        ASSERT_TRUE(fm.CreateDataFile());
        fm.CloseDataFile();
    };
    expectFiresUnderSharedLock(closeFile, "A wait for the segment checks while holding 1 shared lock");
}

TEST_F(WaitRules, AJoinOfATimerThread) {
    auto stopTimer = [] {
        TThreadTimer timer;
        timer.SetInterval(1000);
        timer.SetEnabled(true);
        timer.SetEnabled(false);
    };
    expectFiresUnderSharedLock(stopTimer, "A timer thread join while holding 1 shared lock");
}

TEST_F(WaitRules, ASyncOfADataFile) {
    auto sync = [&] {
        int err = 0;
        auto stream = TDataFileStream::Create(dir.File("s.bin"), 1024, err);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->Sync(), 0);
    };
    expectFiresUnderSharedLock(sync, "A data file sync while holding 1 shared lock");
}

TEST_F(WaitRules, AWaitForADatagramsAnswer) {
    // A real exchange with a loopback peer that answers every message.
    TUDPClient peer;
    peer.BindAddress = test::LoopbackIP();
    peer.SetDefaultPort(test::FreeUdpPort());
    peer.OnUDPClientRead = [](TUDPWorkThread&, TRecvData& d) {
        d.ReplyBuffer[0] = 'k';
        d.ReplyLength = 1;
    };
    peer.SetActive(true);
    const uint16_t port = uint16_t(peer.DefaultPort());
    auto ask = [port] {
        TUDPClient client;
        client.BindAddress = test::LoopbackIP();
        client.SetDefaultPort(test::FreeUdpPort());
        client.SetActive(true);
        uint8_t reply[16] = {};
        int32_t length = 0;
        const uint8_t question[] = {1, 2, 3};
        EXPECT_TRUE(
            client.SendAndWait(test::LoopbackIP(), port, question, 3, reply, 16, length, 0, 0, 10000));
        client.SetActive(false);
    };
    expectFiresUnderSharedLock(ask, "A wait for a datagram's answer while holding 1 shared lock");
    peer.SetActive(false);
}

// A listed task's lock waited for inside a section of the download list's lock; a try, or a task not
// yet listed (nobody else knows it), is allowed.
TEST_F(WaitRules, ATaskLockWaitedForInAListSection) {
    test::TTestHost host(dir.File("Data/DownTask.lst"));
    TDownTaskParam p;
    p.FileSize = 4096;
    p.FileName = "t.bin";
    p.DestFileName = dir.File("t.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = "http://127.0.0.1/t.bin";
    auto task = TDownTask::Create(host, "", p);
    ASSERT_TRUE(task);
    {
        TOuterLockSection section;
        task->Lock();
        task->Unlock();
    }
    task->MarkListed();
    {
        TOuterLockSection section;
        ASSERT_TRUE(task->TryLockTask());
        task->Unlock();
    }
    EXPECT_DEATH(
        {
            TOuterLockSection section;
            task->Lock();
        },
        "A wait for a task's lock in a section of the download list's lock");
}

// Every hold of the download list's lock is checked, however it was taken (no section marked by hand):
// a listed task's lock waited for under it ends the build; a try, or a task lock the thread already
// holds, does not.
TEST_F(WaitRules, ATaskLockWaitedForUnderTheListLock) {
    test::TTestHost host(dir.File("Data/DownTask.lst"));
    TDownTaskParam p;
    p.FileSize = 4096;
    p.FileName = "l.bin";
    p.DestFileName = dir.File("l.bin");
    p.IndexFileName = p.DestFileName + ".sdd";
    p.MainUrl = "http://127.0.0.1/l.bin";
    auto task = TDownTask::Create(host, "", p);
    ASSERT_TRUE(task);
    task->MarkListed();
    TTaskManager manager;
    {
        auto guard = manager.LockTaskList();
        ASSERT_TRUE(task->TryLockTask());
        task->Lock();  // held already: no wait
        task->Unlock();
        task->Unlock();
    }
    // Let go, the list lock checks nothing any more.
    task->Lock();
    task->Unlock();
    EXPECT_DEATH(
        {
            auto guard = manager.LockTaskList();
            task->Lock();
        },
        "A wait for a task's lock in a section of the download list's lock");
}

#endif

}  // namespace
}  // namespace sorrel
