// The level rules of the user panel: a net-disk account's score (a decimal text) gives its level and
// the points missing to the next one. Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>

namespace sorrel {

struct TUserLevel {
    int32_t Score = 0;    // the score as a whole number (0 when the text is not one, or below 0)
    int32_t Level = 0;    // the largest n with n x (n + 4) x 6 not above the score
    int64_t Missing = 0;  // points from the score to the next level
};

TUserLevel UserLevelOf(const std::string& scoreText);

// The panel's texts: "积分：<score> 分", "等级：<n> 级", "到 <n+1> 级还差 <missing> 分".
std::string ScoreCaption(const std::string& scoreText);
std::string LevelCaption(const TUserLevel& level);
std::string LevelHint(const TUserLevel& level);

}  // namespace sorrel
