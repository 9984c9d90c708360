// The task settler: one task's jobs in the order posted, other tasks' beside a job that waits (a stop
// whose disk is slow), a job that throws ending only itself, and nothing posted left unrun.
#include "service/manager/TaskSettler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorrel {
namespace {

using namespace std::chrono_literals;

struct TRecord {
    std::mutex lock;
    std::vector<std::string> done;
    void add(const std::string& what) {
        std::lock_guard guard(lock);
        done.push_back(what);
    }
    std::vector<std::string> get() {
        std::lock_guard guard(lock);
        return done;
    }
};

// A stop of task A waits for its disk; its removal is queued behind it. Task B's stop runs and ends
// meanwhile, and posting never waits; once A's disk answers, A's stop and then its removal run.
TEST(TaskSettler, AWaitingJobHoldsUpOnlyTheJobsOfItsOwnTask) {
    TRecord record;
    std::promise<void> disk;
    std::shared_future<void> diskAnswers = disk.get_future().share();
    std::promise<void> aStarted, bDone;
    int a = 0, b = 0;
    {
        TTaskSettler settler(2);
        settler.Post(&a, [&] {
            aStarted.set_value();
            diskAnswers.wait();
            record.add("A stop");
        });
        settler.Post(&a, [&] { record.add("A removal"); });
        ASSERT_EQ(aStarted.get_future().wait_for(20s), std::future_status::ready);
        settler.Post(&b, [&] {
            record.add("B stop");
            bDone.set_value();
        });
        ASSERT_EQ(bDone.get_future().wait_for(20s), std::future_status::ready);
        EXPECT_EQ(record.get(), std::vector<std::string>{"B stop"});
        disk.set_value();
        settler.Drain();
        EXPECT_EQ(settler.Pending(), 0u);
    }
    EXPECT_EQ(record.get(), (std::vector<std::string>{"B stop", "A stop", "A removal"}));
}

// A job that throws ends alone: the task's next job runs. Jobs still queued when the settler goes are
// run first, in order.
TEST(TaskSettler, AThrowingJobEndsAloneAndQueuedJobsRunBeforeTheSettlerGoes) {
    TRecord record;
    int a = 0;
    {
        TTaskSettler settler(1);
        settler.Post(&a, [] { throw std::runtime_error("disk gone"); });
        for (int i = 0; i < 50; ++i)
            settler.Post(&a, [&record, i] { record.add(std::to_string(i)); });
    }
    const std::vector<std::string> done = record.get();
    ASSERT_EQ(done.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(done[size_t(i)], std::to_string(i));
}

}  // namespace
}  // namespace sorrel
