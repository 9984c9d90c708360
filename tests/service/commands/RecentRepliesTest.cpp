// The reply cache of repeated client requests: a repeat is answered with the kept answer and never
// carried out again; anything else about the request makes it another request; old and surplus
// entries go.
#include "service/commands/RecentReplies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sorrel {
namespace {

using TSeen = TRecentReplies::TSeen;

TRecentReplies::TKey key(uint32_t sequence = 7) {
    return {0x0100007F, 4000, 42, sequence, 0x0105};
}

TEST(RecentReplies, ARepeatIsAnsweredOnceCarriedOutAndAnotherRequestIsNew) {
    TRecentReplies replies;
    std::vector<uint8_t> answer;
    ASSERT_EQ(replies.Begin(key(), 100, answer), TSeen::New);
    // Repeated while the first is carried out: dropped, its answer is on the way.
    EXPECT_EQ(replies.Begin(key(), 150, answer), TSeen::Running);
    const uint8_t reply[] = {1, 2, 3};
    replies.End(key(), reply, 3);
    answer.clear();
    EXPECT_EQ(replies.Begin(key(), 200, answer), TSeen::Answered);
    EXPECT_EQ(answer, (std::vector<uint8_t>{1, 2, 3}));

    // Any other part of the key is another request.
    struct TCase {
        const char* Name;
        TRecentReplies::TKey Key;
    };
    TRecentReplies::TKey otherIp = key(), otherPort = key(), otherUser = key(), otherCode = key();
    otherIp.Ip = 0x0200007F;
    otherPort.Port = 4001;
    otherUser.UserId = 43;
    otherCode.Code = 0x0106;
    for (const TCase& c : {TCase{"sequence", key(8)}, TCase{"address", otherIp}, TCase{"port", otherPort},
                           TCase{"user", otherUser}, TCase{"command", otherCode}}) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(replies.Begin(c.Key, 300, answer), TSeen::New);
    }
}

// An answer that was no answer (none sent) is kept as such; entries go after kKeepMs, across the
// tick's wrap, and the oldest go first when the cache is full.
TEST(RecentReplies, EntriesGoWhenOldOrWhenTheCacheIsFull) {
    TRecentReplies replies;
    std::vector<uint8_t> answer{9};
    const uint32_t start = UINT32_MAX - 1000;  // the tick wraps within the keeping time
    ASSERT_EQ(replies.Begin(key(), start, answer), TSeen::New);
    replies.End(key(), nullptr, 0);
    EXPECT_EQ(replies.Begin(key(), start + TRecentReplies::kKeepMs - 1, answer), TSeen::Answered);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(replies.Begin(key(), start + TRecentReplies::kKeepMs, answer), TSeen::New);

    TRecentReplies full;
    for (uint32_t i = 0; i <= TRecentReplies::kMaxEntries; ++i) {
        ASSERT_EQ(full.Begin(key(i), 10, answer), TSeen::New);
        full.End(key(i), nullptr, 0);
    }
    EXPECT_EQ(full.Size(), TRecentReplies::kMaxEntries);
    EXPECT_EQ(full.Begin(key(TRecentReplies::kMaxEntries), 10, answer), TSeen::Answered);
    EXPECT_EQ(full.Begin(key(0), 10, answer), TSeen::New);
}

}  // namespace
}  // namespace sorrel
