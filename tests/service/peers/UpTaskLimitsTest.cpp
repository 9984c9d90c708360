// The serving side's bounds per address, on an injected clock: unproven requests get at most four
// times what was sent unproven, an echo of the address and port's token proves its own request only, and
// tables that outside input fills never push out a proven address nor forget an address still counting this
// second.
#include "service/peers/UpTaskLimits.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(ServeLimits, AnUnprovenRequestGetsFourTimesWhatWasSentUnprovenWhateverWasProvenBefore) {
    TServeLimits limits;
    const uint32_t ip = 0x0500007F;
    const uint32_t other = 0x0600007F;
    const uint16_t port = 4000;
    uint32_t now = 1000;
    ASSERT_TRUE(limits.Received(ip, 300, now));
    EXPECT_TRUE(limits.AllowSend(ip, 1000, now));
    EXPECT_FALSE(limits.AllowBlock(ip, 1060, now, false));  // 1000 + 1060 > 4 x 300
    EXPECT_TRUE(limits.AllowBlock(ip, 200, now, false));
    // One unasked token answer per address in a while.
    EXPECT_TRUE(limits.StartProbe(ip, now));
    EXPECT_FALSE(limits.StartProbe(ip, now + 100));
    EXPECT_TRUE(limits.StartProbe(ip, now + TServeLimits::kProbeMs));
    // Tokens differ per address, per port and per secret; none, another's or another service's proves
    // nothing.
    TServeLimits elsewhere;
    EXPECT_NE(limits.Token(ip, port), limits.Token(other, port));
    EXPECT_NE(limits.Token(ip, port), limits.Token(ip, port + 1));
    EXPECT_NE(limits.Token(ip, port), elsewhere.Token(ip, port));
    EXPECT_EQ(limits.Token(ip, port), limits.Token(ip, port));
    for (const uint64_t wrong : {uint64_t(0), limits.Token(other, port), limits.Token(ip, port + 1),
                                 elsewhere.Token(ip, port), limits.Token(ip, port) ^ 1})
        EXPECT_FALSE(limits.CheckToken(ip, port, wrong, 100, now + 10));
    EXPECT_FALSE(limits.Proven(ip, now + 10));
    // A proving request of 100 bytes: its blocks go within the bucket (unbounded here), and its bytes
    // give no credit to the requests that prove nothing.
    ASSERT_TRUE(limits.Received(ip, 100, now + 10));
    EXPECT_TRUE(limits.CheckToken(ip, port, limits.Token(ip, port), 100, now + 10));
    EXPECT_TRUE(limits.Proven(ip, now + 10));
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(limits.AllowBlock(ip, 1060, now + 10, true));
    // After it, a request without the token, from any port, is held to four times what came unproven:
    // 4 x 300 - 1200 already sent leaves nothing.
    EXPECT_FALSE(limits.AllowBlock(ip, 1, now + 20, false));
    int64_t forgedIn = 0, sent = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(limits.Received(ip, 120, now + 30 + uint32_t(i)));
        forgedIn += 120;
        while (limits.AllowBlock(ip, 100, now + 30 + uint32_t(i), false))
            sent += 100;
    }
    EXPECT_LE(sent, TServeLimits::kAmplification * forgedIn);
    // Other messages do not keep an address proven: only a proof does.
    EXPECT_TRUE(limits.Received(ip, 100, now + TServeLimits::kProvenMs - 100));
    EXPECT_FALSE(limits.Proven(ip, now + 10 + TServeLimits::kProvenMs));
}

TEST(ServeLimits, AProvenAddressTakesBlocksWithinItsBucket) {
    TServeLimits limits;
    limits.SetBlocksPerSecond(100);
    const uint32_t ip = 0x0700007F;
    uint32_t now = 5000;
    limits.Prove(ip, now);
    int allowed = 0;
    for (int i = 0; i < 1000; ++i)
        allowed += limits.AllowBlock(ip, 1060, now, true) ? 1 : 0;
    EXPECT_EQ(allowed, 100);
    now += 500;
    allowed = 0;
    for (int i = 0; i < 1000; ++i)
        allowed += limits.AllowBlock(ip, 1060, now, true) ? 1 : 0;
    EXPECT_EQ(allowed, 50);
}

// 4096 fresh addresses within one second fill the unproven table: the next newcomer is refused rather
// than an address still counting forgotten, and a proven address is never pushed out.
TEST(ServeLimits, AFullTableRefusesNewcomersAndKeepsWhatCounts) {
    TServeLimits limits;
    const uint32_t proven = 0x0100017F;
    const uint32_t watched = 0x0200017F;
    uint32_t now = 10000;
    limits.Prove(proven, now);
    for (int i = 0; i < TServeLimits::kAnswersPerSecond; ++i)
        ASSERT_TRUE(limits.AllowAnswer(watched, now));
    for (uint32_t i = 0; i < TServeLimits::kMaxUnproven + 100; ++i)
        limits.Received(0x7F + ((i + 1) << 8), 300, now + 1);
    EXPECT_EQ(limits.UnprovenCount(), TServeLimits::kMaxUnproven);
    EXPECT_FALSE(limits.Received(0x0300007F, 300, now + 2));
    // The watched address's bound did not restart.
    EXPECT_FALSE(limits.AllowAnswer(watched, now + 3));
    EXPECT_TRUE(limits.Proven(proven, now + 3));
    // A second later the oldest quiet entries make room.
    EXPECT_TRUE(limits.Received(0x0300007F, 300, now + 1500));
    EXPECT_TRUE(limits.Proven(proven, now + 1500));
}

}  // namespace
}  // namespace sorrel
