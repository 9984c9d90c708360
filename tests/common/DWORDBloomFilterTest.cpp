/*
 * Tests TDWORDBloomFilter as an exact set of 32-bit values with a fixed capacity. Add ignores
 * duplicates, Contains with true also adds the value, Count tracks distinct members, and an Add
 * beyond capacity throws EIOBlockLinkedLists. Parallel Add and Contains calls must lose no value.
 */
#include "common/DWORDBloomFilter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sorrel {
namespace {

TEST(DWORDBloomFilter, IsAnExactSet) {
    TDWORDBloomFilter filter(10);
    filter.Add(3);
    filter.Add(13);  // same bucket as 3
    filter.Add(3);
    EXPECT_EQ(filter.Count(), 2);
    EXPECT_TRUE(filter.Contains(3));
    EXPECT_TRUE(filter.Contains(13));
    EXPECT_FALSE(filter.Contains(23));
    EXPECT_EQ(filter.Count(), 2) << "asking does not add";
    // Contains with true adds a missing value but still answers false, because the value was
    // absent when asked.
    EXPECT_FALSE(filter.Contains(23, true));
    EXPECT_TRUE(filter.Contains(23));
    EXPECT_EQ(filter.Count(), 3);

    filter.Add(0xFFFFFFFF);  // the free-slot mark
    // 0xFFFFFFFF is never stored: adding it changes nothing, and Contains with true still answers
    // false.
    EXPECT_FALSE(filter.Contains(0xFFFFFFFF, true));
    EXPECT_EQ(filter.Count(), 3);
    // Zero is an ordinary member.
    filter.Add(0);
    EXPECT_TRUE(filter.Contains(0));
}

TEST(DWORDBloomFilter, RefusesValuesBeyondItsCapacity) {
    TDWORDBloomFilter filter(100000);
    for (uint32_t i = 0; i < 100000; ++i)
        filter.Add(0x0A000000 + i * 7919);
    EXPECT_EQ(filter.Count(), 100000);
    for (uint32_t i = 0; i < 100000; i += 997)
        EXPECT_TRUE(filter.Contains(0x0A000000 + i * 7919));
    EXPECT_FALSE(filter.Contains(0x7F000001));
    try {
        // The 100001st distinct value must throw, and its message is compared byte for byte.
        filter.Add(0x7F000001);
        FAIL() << "a full set took one more";
    } catch (const EIOBlockLinkedLists& e) {
        EXPECT_STREQ(e.what(), "块空间不足");
    }
    filter.Add(0x0A000000);  // already there: no space needed
    EXPECT_EQ(filter.Count(), 100000);

    // Capacity zero holds nothing and throws on the very first Add.
    TDWORDBloomFilter none(0);
    EXPECT_EQ(none.Count(), 0);
    EXPECT_FALSE(none.Contains(1));
    EXPECT_THROW(none.Add(1), EIOBlockLinkedLists);
}

TEST(DWORDBloomFilter, ConcurrentAddsLoseNothing) {
    TDWORDBloomFilter filter(4000);
    std::vector<std::jthread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 1000; ++i) {
                filter.Add(t * 1000 + i);
                filter.Contains(i, true);  // overlapping values from every thread
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 4 threads × 1000 disjoint values gives 4000; the Contains calls only add values 0–999, which
    // thread 0 already adds.
    EXPECT_EQ(filter.Count(), 4000);
}

}  // namespace
}  // namespace sorrel
