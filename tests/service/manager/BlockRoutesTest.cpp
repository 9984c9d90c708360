#include "service/manager/BlockRoutes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sorrel {
namespace {

using namespace std::chrono_literals;

// The table never touches a task: stand-in pointers whose release the test can see (the record of the
// release outlives the stand-in).
struct TRelease {
    std::atomic<bool> Done{false};
    std::thread::id On;
};

struct TStandIn {
    std::shared_ptr<TDownTask> Task;
    std::shared_ptr<TRelease> Freed = std::make_shared<TRelease>();
};

TStandIn standIn() {
    TStandIn s;
    auto owner = std::shared_ptr<int>(new int(0), [freed = s.Freed](int* p) {
        freed->On = std::this_thread::get_id();
        freed->Done.store(true);
        delete p;
    });
    s.Task = std::shared_ptr<TDownTask>(owner, reinterpret_cast<TDownTask*>(owner.get()));
    return s;
}

TSHA1Digest hashOf(uint8_t b) {
    TSHA1Digest h{};
    h.fill(b);
    return h;
}

TEST(BlockRoutes, ContentHashesGoFirstInTheirOrderAndKeysOnlyForKindTwo) {
    TBlockRoutes routes;
    auto a = standIn(), b = standIn(), c = standIn();
    routes.Publish({{hashOf(1), false, a.Task},
                    {hashOf(1), false, b.Task},
                    {hashOf(2), true, c.Task},
                    {hashOf(3), true, a.Task},
                    {hashOf(3), false, c.Task}});
    const auto view = routes.Read();
    EXPECT_EQ(view.Find(hashOf(1).data(), false), a.Task.get());
    EXPECT_EQ(view.Find(hashOf(2).data(), false), nullptr);
    EXPECT_EQ(view.Find(hashOf(2).data(), true), c.Task.get());
    // A content hash beats a key hash, even for a kind-2 block.
    EXPECT_EQ(view.Find(hashOf(3).data(), true), c.Task.get());
    EXPECT_EQ(view.Find(hashOf(9).data(), true), nullptr);
}

TEST(BlockRoutes, AReaderKeepsItsTasksAliveAndTheyAreFreedOnTheReleasingThread) {
    auto routes = std::make_unique<TBlockRoutes>();
    auto a = standIn();
    routes->Publish({{hashOf(1), false, a.Task}});
    std::weak_ptr<TDownTask> watch = a.Task;
    a.Task.reset();
    {
        const auto view = routes->Read();
        routes->Remove(watch.lock().get());
        EXPECT_EQ(routes->Read().Find(hashOf(1).data(), false), nullptr);
        // The reader's table still routes, and its task lives while the reader holds it.
        routes->ReleaseRetired();
        EXPECT_FALSE(a.Freed->Done.load());
        EXPECT_NE(view.Find(hashOf(1).data(), false), nullptr);
    }
    // The reader let go: the task goes with the retired table, here and not on the reader's thread.
    EXPECT_FALSE(a.Freed->Done.load());
    routes->ReleaseRetired();
    EXPECT_TRUE(a.Freed->Done.load());
    EXPECT_EQ(a.Freed->On, std::this_thread::get_id());
}

TEST(BlockRoutes, DrainingWaitsForAReaderOnAnotherThread) {
    TBlockRoutes routes;
    auto a = standIn();
    routes.Publish({{hashOf(1), false, a.Task}});
    a.Task.reset();
    std::atomic<bool> holding{false};
    std::jthread reader([&] {
        const auto view = routes.Read();
        holding = true;
        std::this_thread::sleep_for(100ms);
    });
    while (!holding.load())
        std::this_thread::yield();
    EXPECT_TRUE(routes.DrainRetired(10s));
    reader.join();
    EXPECT_TRUE(a.Freed->Done.load());
    EXPECT_EQ(a.Freed->On, std::this_thread::get_id());
    EXPECT_TRUE(routes.Read().Empty());
}

}  // namespace
}  // namespace sorrel
