/*
 * Table tests for the latency monitor's pure helpers. ParseLatency reads the Average figure from
 * ping output, and LevelFor maps milliseconds onto eight display entries. TWarningRule turns a
 * stream of readings into slow and recovered events, AverageText formats the average, and
 * RewritePingSummary turns an iputils summary into the form ParseLatency reads. A latency of 0
 * stands for no network throughout, so a measured 0 ms has to be reported as 1.
 */
#include "LatencyLevels.h"

#include <gtest/gtest.h>

#include <vector>

#include "PingOutput.h"

namespace lumbry {
namespace {

TEST(ParseLatency, ReadsTheAverageOfASummaryLine) {
    struct Case {
        const char* output;
        int latency;
    } cases[] = {
        {"    Minimum = 21ms, Maximum = 25ms, Average = 23ms\r\n", 23},
        {"Minimum = 0ms, Maximum = 0ms, Average = 0ms", 1},  // faster than 1 ms: a working network
        {"Average = 200ms", 200},
        {"AVERAGE = 7MS", 7},
        {"average = 301ms\n", 301},
        {"Request timed out.\r\nPackets: Sent = 4, Received = 0, Lost = 4 (100% loss)", 0},
        {"", 0},
        {"Average = ms", 0},    // no number before the m
        {"Average = 12", 0},    // no m at all
        {"Average = x5ms", 0},  // not a number
        {"Average", 0},         // cut short
        {"Average = 99999999999ms", 1000000},
    };
    // Matching ignores case, a measured 0 becomes 1 so 0 stays reserved for no network, and output
    // with no number followed by m after Average gives 0. A value too large is capped at 1000000.
    for (const Case& c : cases)
        EXPECT_EQ(ParseLatency(c.output), c.latency) << c.output;
}

TEST(LevelFor, BoundariesOfTheEightLevels) {
    struct Case {
        int ms;
        const char* tip;
        const char* level;
        int picture;
    } cases[] = {
        {0, "请检查网络", "网络断开", 11},     {1, "速度飞快", "畅通等级: 7级", 1},
        {50, "速度飞快", "畅通等级: 7级", 1},  {51, "速度很好", "畅通等级: 6级", 2},
        {100, "速度很好", "畅通等级: 6级", 2}, {101, "速度还行", "畅通等级: 5级", 3},
        {150, "速度还行", "畅通等级: 5级", 3}, {151, "速度不行", "畅通等级: 4级", 4},
        {200, "速度不行", "畅通等级: 4级", 4}, {201, "速度很慢", "畅通等级: 3级", 5},
        {250, "速度很慢", "畅通等级: 3级", 5}, {251, "速度特慢", "畅通等级: 2级", 6},
        {300, "速度特慢", "畅通等级: 2级", 6}, {301, ">速度最慢", "畅通等级: 1级", 7},
        {-3, ">速度最慢", "畅通等级: 1级", 7},
    };
    // Each level spans 50 ms: 1–50 is level 7 with picture 1, 51–100 is level 6, and so on up to
    // 251–300 at level 2. Anything above 300 and any negative value fall into level 1 with picture
    // 7, and 0 alone is the disconnected entry with picture 11.
    for (const Case& c : cases) {
        const TLevel& level = LevelFor(c.ms);
        EXPECT_STREQ(level.trayTip, c.tip) << c.ms;
        EXPECT_STREQ(level.levelText, c.level) << c.ms;
        EXPECT_EQ(level.picture, c.picture) << c.ms;
    }
    // networkState is checked only at the two ends, where 301 and 0 have their own wording.
    EXPECT_STREQ(LevelFor(301).networkState, "网络状态: 速度特特慢");
    EXPECT_STREQ(LevelFor(0).networkState, "网络状态: 无网络");
}

// Readings above 200 count as slow. The third slow reading returns BecameSlow once, and after that
// the third good reading returns Recovered. Readings of the other kind in between do not reset
// either count, so 250, 50, 250, 250 warns on the fourth reading.
TEST(WarningRule, SequencesOfReadings) {
    using E = TWarningRule::Event;
    struct Case {
        const char* name;
        std::vector<int> readings;
        std::vector<E> events;
    } cases[] = {
        {"three slow warn once",
         {250, 250, 250, 250, 250},
         {E::None, E::None, E::BecameSlow, E::None, E::None}},
        {"200 is good, 201 slow",
         {200, 200, 200, 201, 201, 201},
         {E::None, E::None, E::None, E::None, E::None, E::BecameSlow}},
        {"good between slow does not reset", {250, 50, 250, 250}, {E::None, E::None, E::None, E::BecameSlow}},
        {"recovery after three good",
         {300, 300, 300, 50, 60, 70, 300},
         {E::None, E::None, E::BecameSlow, E::None, E::None, E::Recovered, E::None}},
        {"no network counts towards recovery",
         {999, 999, 999, 0, 0, 0},
         {E::None, E::None, E::BecameSlow, E::None, E::None, E::Recovered}},
        {"slow between good does not reset recovery",
         {999, 999, 999, 10, 999, 10, 10},
         {E::None, E::None, E::BecameSlow, E::None, E::None, E::None, E::Recovered}},
    };
    // A fresh rule for each case, because the rule's counts carry over from one Add call to the
    // next.
    for (const Case& c : cases) {
        TWarningRule rule;
        for (size_t i = 0; i < c.readings.size(); ++i)
            EXPECT_EQ(rule.Add(c.readings[i]), c.events[i]) << c.name << " reading " << i;
    }
}

TEST(AverageText, LeadingBlankForZeroAndAbove) {
    EXPECT_EQ(AverageText(23), "平均延时: 23 毫秒");
    EXPECT_EQ(AverageText(0), "平均延时: 0 毫秒");
    // Non-negative values get a blank after the colon; -1 gets none, so its minus sign sits right
    // after the colon.
    EXPECT_EQ(AverageText(-1), "平均延时:-1 毫秒");
}

TEST(RewritePingSummary, IputilsSummaryBecomesTheParsedForm) {
    const std::string head =
        "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
        "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.031 ms\n\n"
        "--- 127.0.0.1 ping statistics ---\n"
        "4 packets transmitted, 4 received, 0% packet loss, time 3066ms\n";
    // Times round to the nearest millisecond: 20.512 gives 21, 23.500 gives 24 and 27.1 gives 27.
    // A 0.045 average shows as 0 in the text, yet ParseLatency still reports 1. The round-trip
    // form without mdev is accepted, and an unparsable summary is left as it was.
    struct Case {
        std::string summary;
        std::string rewritten;
        int latency;
    } cases[] = {
        {"rtt min/avg/max/mdev = 0.031/0.045/0.060/0.010 ms\n",
         "    Minimum = 0ms, Maximum = 0ms, Average = 0ms\n", 1},
        {"rtt min/avg/max/mdev = 20.512/23.500/27.1/2.0 ms\n",
         "    Minimum = 21ms, Maximum = 27ms, Average = 24ms\n", 24},
        {"round-trip min/avg/max = 1.0/201.2/400.0 ms\n",
         "    Minimum = 1ms, Maximum = 400ms, Average = 201ms\n", 201},
        {"rtt min/avg/max/mdev = garbage\n", "rtt min/avg/max/mdev = garbage\n", 0},
    };
    for (const Case& c : cases) {
        std::string out = RewritePingSummary(head + c.summary);
        EXPECT_EQ(out, head + c.rewritten);
        EXPECT_EQ(ParseLatency(out), c.latency) << c.summary;
    }
    // No reply: no summary line, nothing to rewrite, and no network.
    std::string lost =
        "PING 10.9.9.9 56(84) bytes of data.\n\n--- 10.9.9.9 ping statistics ---\n"
        "4 packets transmitted, 0 received, 100% packet loss, time 3055ms\n";
    // With no summary line the text comes back unchanged and parses to 0, the no-network value.
    EXPECT_EQ(RewritePingSummary(lost), lost);
    EXPECT_EQ(ParseLatency(RewritePingSummary(lost)), 0);
}

}  // namespace
}  // namespace lumbry
