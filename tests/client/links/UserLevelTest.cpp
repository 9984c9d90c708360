// The user panel's level rules as a table: the score text, its level and the points to the next one.
#include <gtest/gtest.h>

#include "client/links/UserLevel.h"

namespace sorrel {
namespace {

TEST(UserLevel, ScoresGiveTheirLevelAndThePointsToTheNext) {
    struct Case {
        const char* score;
        int32_t level;
        int64_t missing;
        const char* hint;
    } cases[] = {
        {"0", 0, 30, "到 1 级还差 30 分"},
        {"29", 0, 1, "到 1 级还差 1 分"},
        {"30", 1, 42, "到 2 级还差 42 分"},
        {"71", 1, 1, "到 2 级还差 1 分"},
        {"72", 2, 54, "到 3 级还差 54 分"},
        {"126", 3, 66, "到 4 级还差 66 分"},
        {"191", 3, 1, "到 4 级还差 1 分"},
        {"192", 4, 78, "到 5 级还差 78 分"},
        // Not a whole number: read as 0.
        {"abc", 0, 30, "到 1 级还差 30 分"},
        {"", 0, 30, "到 1 级还差 30 分"},
        {"12.5", 0, 30, "到 1 级还差 30 分"},
        {"99999999999", 0, 30, "到 1 级还差 30 分"},
        // A negative score has no level below 0.
        {"-40", 0, 30, "到 1 级还差 30 分"},
        // The largest score still gives a level and a hint without overflow.
        {"2147483647", 18916, 87695, "到 18917 级还差 87695 分"},
    };
    for (const Case& c : cases) {
        const TUserLevel level = UserLevelOf(c.score);
        EXPECT_EQ(level.Level, c.level) << c.score;
        EXPECT_EQ(level.Missing, c.missing) << c.score;
        EXPECT_EQ(LevelHint(level), c.hint) << c.score;
    }
    EXPECT_EQ(ScoreCaption("72"), "积分：72 分");
    EXPECT_EQ(LevelCaption(UserLevelOf("72")), "等级：2 级");
}

}  // namespace
}  // namespace sorrel
