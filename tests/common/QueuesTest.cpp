/*
 * Checks three containers: a fixed-capacity pointer queue, a pool of equal-sized zeroed blocks,
 * and a buffer queue that combines them. The tests cover capacity limits, FIFO order across the
 * ring's wrap point, refusal of zero sizes, and that nothing is lost with four producers and one
 * consumer.
 */
#include "common/Queues.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sorrel {
namespace {

// Small integers cast to pointers serve as distinct values and are never dereferenced.
void* ptr(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

TEST(PointerQueue, FifoAcrossWrapAround) {
    TPointerQueue q(3);
    EXPECT_TRUE(q.Push(ptr(1)));
    EXPECT_TRUE(q.Push(ptr(2)));
    EXPECT_TRUE(q.Push(ptr(3)));
    // A full queue refuses a push by returning false instead of growing.
    EXPECT_FALSE(q.Push(ptr(4)));
    void* p = nullptr;
    EXPECT_TRUE(q.Pop(p));
    EXPECT_EQ(p, ptr(1));
    // This push fills the slot freed at the front, so the next pops cross the wrap point.
    EXPECT_TRUE(q.Push(ptr(4)));
    for (intptr_t want : {2, 3, 4}) {
        ASSERT_TRUE(q.Pop(p));
        EXPECT_EQ(p, ptr(want));
    }
    p = ptr(99);
    EXPECT_FALSE(q.Pop(p));
    // A failed Pop sets its output to null.
    EXPECT_EQ(p, nullptr);
}

TEST(PointerQueue, ZeroOrNegativeCapacityIsRefused) {
    EXPECT_THROW(TPointerQueue(0), std::invalid_argument);
    EXPECT_THROW(TPointerQueue(-1), std::invalid_argument);
    // The pool and the buffer queue take block size first and count second; a zero for either
    // throws runtime_error, while the pointer queue throws invalid_argument.
    EXPECT_THROW(TStaticMemoryManager(1312, 0), std::runtime_error);
    EXPECT_THROW(TStaticMemoryManager(0, 8), std::runtime_error);
    EXPECT_THROW(TStaticBufferQueue(1312, 0), std::runtime_error);
}

TEST(PointerQueue, ManyThreadsLoseNothing) {
    TPointerQueue q(64);
    constexpr int kPerThread = 20000;
    std::vector<std::jthread> producers;
    // Each value is 1 + t * 20000 + i, so values are distinct across threads and never null; a
    // producer facing a full queue yields and tries again.
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                while (!q.Push(ptr(1 + t * kPerThread + i)))
                    std::this_thread::yield();
        });
    std::set<void*> seen;
    std::jthread consumer([&] {
        void* p;
        // The consumer spins until it holds 80,000 distinct pointers, so a lost item would keep it
        // spinning.
        while (seen.size() < 4u * kPerThread) {
            if (q.Pop(p)) seen.insert(p);
        }
    });
    for (auto& t : producers)
        t.join();
    consumer.join();
    EXPECT_EQ(seen.size(), 4u * kPerThread);
}

TEST(StaticMemoryManager, HandsOutDistinctZeroedBlocksInAddressOrder) {
    TStaticMemoryManager pool(1312, 256);
    std::vector<uint8_t*> blocks;
    void* b;
    while (pool.AllocBlock(b))
        blocks.push_back(static_cast<uint8_t*>(b));
    ASSERT_EQ(blocks.size(), 256u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) {
            // All blocks lie in one region, 1312 bytes apart and in rising address order.
            EXPECT_EQ(blocks[i] - blocks[i - 1], 1312);
        }
        for (int k = 0; k < 1312; ++k)
            ASSERT_EQ(blocks[i][k], 0);
    }
    // Once the pool is empty, the failed AllocBlock also sets b to null.
    EXPECT_EQ(b, nullptr);
    // Returned blocks come back in the order they were returned.
    EXPECT_TRUE(pool.FreeBlock(blocks[7]));
    EXPECT_TRUE(pool.FreeBlock(blocks[3]));
    ASSERT_TRUE(pool.AllocBlock(b));
    EXPECT_EQ(b, blocks[7]);
    ASSERT_TRUE(pool.AllocBlock(b));
    EXPECT_EQ(b, blocks[3]);
}

TEST(StaticBufferQueue, BlocksCycleThroughReadyQueue) {
    TStaticBufferQueue q(16, 2);
    void *a, *b, *c;
    ASSERT_TRUE(q.AllocBuffer(a));
    ASSERT_TRUE(q.AllocBuffer(b));
    EXPECT_FALSE(q.AllocBuffer(c));
    // Ready order follows PushReady, not allocation: b was pushed first, so it pops first, and
    // once freed it is the next buffer allocated.
    EXPECT_TRUE(q.PushReady(b));
    EXPECT_TRUE(q.PushReady(a));
    void* r;
    ASSERT_TRUE(q.PopReady(r));
    EXPECT_EQ(r, b);
    EXPECT_TRUE(q.FreeBuffer(r));
    ASSERT_TRUE(q.AllocBuffer(c));
    EXPECT_EQ(c, b);
    ASSERT_TRUE(q.PopReady(r));
    EXPECT_EQ(r, a);
    EXPECT_FALSE(q.PopReady(r));
    q.FreeBuffer(a);
    q.FreeBuffer(c);
}

}  // namespace
}  // namespace sorrel
