/*
 * Tests the threading helpers: TThreadEvent runs one body on its own thread, then its OnTerminate,
 * and records an escaping exception as its failure; RunGuarded wraps a call and hands any
 * exception to a handler as text or as class and message; TThreadTimer calls its event on a worker
 * at an interval or on Trigger; ProcessMessagesDelay calls a global message pump while it waits.
 * Waits go through PollUntil or timed condition-variable waits, so a broken helper fails a test
 * rather than hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "common/ThreadEventClass.h"
#include "common/WorkerGuard.h"
#include "common/uComonThread.h"
#include "support/Deadline.h"

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using test::PollUntil;

TEST(ThreadEvent, RunsBodyOnceWithItselfAsSender) {
    std::atomic<int> calls{0};
    TThreadEvent* seen = nullptr;
    TThreadEvent t([&](TThreadEvent& sender) {
        seen = &sender;
        ++calls;
    });
    ASSERT_TRUE(t.Start());
    // A second Start returns false and does not rerun the body, as the count of 1 shows.
    EXPECT_FALSE(t.Start());
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, &t);
}

TEST(ThreadEvent, EndEventRunsOnTheThreadAfterTheBody) {
    std::atomic<int> order{0};
    int bodyAt = -1;
    int endAt = -1;
    std::thread::id endThread;
    TThreadEvent t([&](TThreadEvent&) { bodyAt = order++; });
    t.OnTerminate = [&](TThreadEvent& sender) {
        EXPECT_EQ(&sender, &t);
        endAt = order++;
        endThread = std::this_thread::get_id();
    };
    ASSERT_TRUE(t.Start());
    t.WaitFor();
    EXPECT_EQ(bodyAt, 0);
    EXPECT_EQ(endAt, 1);
    // OnTerminate runs after the body and on the worker thread, not on the thread that called
    // WaitFor.
    EXPECT_NE(endThread, std::this_thread::get_id());
}

TEST(ThreadEvent, AnEscapingExceptionBecomesTheThreadsFailure) {
    struct Odd {};
    const std::function<void()> throwers[] = {[] { throw std::logic_error("bad state"); },
                                              [] { throw Odd{}; }};
    // The text is the class and message joined by ": ", or "unknown exception" when the thrown
    // value is not a std::exception.
    const char* expected[] = {"std::logic_error: bad state", "unknown exception"};
    for (int i = 0; i < 2; ++i) {
        TThreadEvent t([&](TThreadEvent&) { throwers[i](); });
        ASSERT_TRUE(t.Start());
        t.WaitFor();
        EXPECT_TRUE(t.Finished());
        EXPECT_TRUE(t.Failed());
        EXPECT_EQ(t.FailureText(), expected[i]);
    }
    TThreadEvent fine([](TThreadEvent&) {});
    fine.Start();
    fine.WaitFor();
    EXPECT_FALSE(fine.Failed());
}

TEST(WorkerGuard, CatchesEverythingAndNeverThrowsFromTheHandler) {
    std::string seen;
    EXPECT_TRUE(RunGuarded(
        "w", [] {}, [&](const std::string& r) { seen = r; }));
    EXPECT_EQ(seen, "");
    EXPECT_FALSE(RunGuarded(
        "w", [] { throw std::out_of_range("index"); }, [&](const std::string& r) { seen = r; }));
    EXPECT_EQ(seen, "std::out_of_range: index");
    // An exception from the handler itself is swallowed, and the call still returns false.
    EXPECT_FALSE(RunGuarded(
        "w", [] { throw 1; }, [](const std::string&) { throw std::runtime_error("handler"); }));
}

// An owner that reports the class and the message apart gets them from the same guard.
TEST(WorkerGuard, HandsTheClassAndMessageApartToOwnersThatAskForThem) {
    TCaughtException seen;
    EXPECT_FALSE(RunGuarded(
        "w", [] { throw std::out_of_range("index"); }, [&](const TCaughtException& e) { seen = e; }));
    EXPECT_EQ(seen.ClassName, "std::out_of_range");
    EXPECT_EQ(seen.Message, "index");
    EXPECT_EQ(seen.Text(), "std::out_of_range: index");
    EXPECT_FALSE(RunGuarded(
        "w", [] { throw 1; }, [&](const TCaughtException& e) { seen = e; }));
    // A value that is not a std::exception gives the class "unknown", and Text() then shows the
    // message alone.
    EXPECT_EQ(seen.ClassName, "unknown");
    EXPECT_EQ(seen.Message, "unknown exception");
    EXPECT_EQ(seen.Text(), "unknown exception");
}

TEST(ThreadEvent, WithoutBodyEndsAtOnce) {
    TThreadEvent t;
    ASSERT_TRUE(t.Start());
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
}

TEST(ThreadEvent, StopRequestEndsPollingBodyAndDestructorWaits) {
    std::atomic<bool> running{false};
    std::atomic<bool> returned{false};
    {
        TThreadEvent t([&](TThreadEvent& self) {
            running = true;
            // The body returns only when the stop request arrives; returned is true only if
            // PollUntil saw it rather than giving up.
            returned = PollUntil([&] { return self.StopRequested(); });
        });
        t.Start();
        ASSERT_TRUE(PollUntil([&] { return running.load(); }));
    }  // the destructor asks the body to stop and joins it
    EXPECT_TRUE(returned.load());
}

TEST(ThreadTimer, FiresRepeatedlyAndNeverOverlaps) {
    TThreadTimer timer;
    std::atomic<int> calls{0};
    // inside counts events running at once; any nonzero value on entry means two events
    // overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex m;
    std::condition_variable cv;
    timer.SetInterval(5);
    timer.SetOnTimer([&](TThreadTimer&) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(2ms);
        inside.fetch_sub(1);
        std::lock_guard g(m);
        ++calls;
        cv.notify_all();
    });
    timer.SetEnabled(true);
    std::unique_lock lock(m);
    // The 10-second bound turns a timer that stops firing into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls.load() >= 5; }));
    lock.unlock();
    timer.SetEnabled(false);
    EXPECT_FALSE(overlapped.load());
}

TEST(ThreadTimer, DisablingWaitsForTheRunningEventAndNoCallFollows) {
    TThreadTimer timer;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer&) {
        ++calls;
        started = true;
        finished = PollUntil([&] { return release.load(); });
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(PollUntil([&] { return started.load(); }));
    EXPECT_TRUE(timer.Busy());
    // release comes 20 ms later, while this thread is inside SetEnabled(false); had that call not
    // waited for the running event, finished would still be false at the next check.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    timer.SetEnabled(false);
    EXPECT_TRUE(finished.load());  // SetEnabled(false) returned only after the event
    EXPECT_FALSE(timer.Busy());
    releaser.join();
    // A further 20 ms with no new call shows that nothing was left pending behind the disabled
    // timer.
    const int after = calls.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), after);
}

TEST(ThreadTimer, AFailingEventIsRecordedAndTheTimerKeepsFiring) {
    TThreadTimer timer;
    std::atomic<int> calls{0};
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer&) {
        // Odd calls throw std::runtime_error and even ones an int, so the last failure text
        // depends on which call came last, and every call counts as a failure.
        if (++calls % 2 == 0) throw 42;  // not even a std::exception
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(timer.LastFailure(), "");
    timer.SetEnabled(true);
    ASSERT_TRUE(PollUntil([&] { return timer.Failures() >= 3; }));
    timer.SetEnabled(false);
    EXPECT_TRUE(timer.LastFailure() == "std::runtime_error: boom" ||
                timer.LastFailure() == "unknown exception")
        << timer.LastFailure();
    EXPECT_EQ(timer.Failures(), calls.load());
}

TEST(ThreadTimer, CanDisableItselfFromItsEvent) {
    TThreadTimer timer;
    std::atomic<int> calls{0};
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer& self) {
        ++calls;
        // SetEnabled(false) waits for a running event, so from inside the event it must return
        // without that wait; the poll below passes only if it does.
        self.SetEnabled(false);
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(PollUntil([&] { return !timer.Enabled(); }));
    std::this_thread::sleep_for(10ms);  // a call that should not come
    EXPECT_EQ(calls.load(), 1);
    // And it can be enabled again afterwards.
    timer.SetEnabled(true);
    EXPECT_TRUE(PollUntil([&] { return calls.load() >= 2; }));
}

TEST(ThreadTimer, TriggerRunsTheEventWithoutWaitingForTheInterval) {
    TThreadTimer timer;
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // The interval is far longer than the 10-second waits, so each call below can come only from
    // Trigger.
    timer.SetInterval(600000);
    timer.SetOnTimer([&](TThreadTimer&) {
        std::lock_guard g(m);
        ++calls;
        cv.notify_all();
    });
    // The first wait expects exactly one call, which only the Trigger made while enabled can
    // account for.
    timer.Trigger();  // disabled: ignored
    timer.SetEnabled(true);
    timer.Trigger();
    {
        std::unique_lock g(m);
        EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return calls == 1; }));
    }
    timer.Trigger();
    std::unique_lock g(m);
    EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return calls == 2; }));
}

TEST(ProcessMessagesDelay, RunsThePumpOncePerTenMilliseconds) {
    std::atomic<int> pumped{0};
    SetMessagePump([&] { ++pumped; });
    // One pump per whole 10 ms: 50 gives 5 calls, and 9 gives none, so the count stays at 5.
    ProcessMessagesDelay(50);
    EXPECT_EQ(pumped.load(), 5);
    ProcessMessagesDelay(9);
    EXPECT_EQ(pumped.load(), 5);
    // Clears the global pump so later code does not call a lambda whose captured counter has gone
    // out of scope.
    SetMessagePump(nullptr);
}

}  // namespace
}  // namespace sorrel
