#include "service/storage/JobPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/Deadline.h"

namespace sorrel {
namespace {

TEST(JobPool, AJobThatThrowsDoesNotEndItsWorker) {
    TJobPool pool(1);
    std::atomic<int> ran{0};
    pool.Submit([] { throw std::runtime_error("job failed"); });
    pool.Submit([] { throw 7; });
    pool.Submit([&] { ++ran; });
    EXPECT_TRUE(test::PollUntil([&] { return ran.load() == 1; }));
}

}  // namespace
}  // namespace sorrel
