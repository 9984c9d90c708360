/*
 * Turns a score text into a level by stepping up from level 0 while the next level's threshold
 * fits the score, and formats the panel's captions.
 */
#include "client/links/UserLevel.h"

#include <charconv>

namespace sorrel {
namespace {

// Level 1 needs 30, level 2 needs 72 and level 3 needs 126; 64 bits hold thresholds above the
// 32-bit range.
int64_t threshold(int64_t level) {
    return level * (level + 4) * 6;
}

}  // namespace

TUserLevel UserLevelOf(const std::string& scoreText) {
    TUserLevel result;
    int32_t score = 0;
    const char* end = scoreText.data() + scoreText.size();
    auto [at, error] = std::from_chars(scoreText.data(), end, score);
    // Only a whole decimal number that fits counts; a negative score is no score at all.
    if (error != std::errc() || at != end || scoreText.empty() || score < 0) score = 0;
    result.Score = score;
    // A score of 100 stops at level 2 (72 ≤ 100 < 126) with 26 missing; a score of 0 stays at
    // level 0 with 30 missing.
    while (threshold(result.Level + 1) <= score)
        ++result.Level;
    result.Missing = threshold(result.Level + 1) - score;
    return result;
}

std::string ScoreCaption(const std::string& scoreText) {
    return "积分：" + scoreText + " 分";
}

std::string LevelCaption(const TUserLevel& level) {
    return "等级：" + std::to_string(level.Level) + " 级";
}

std::string LevelHint(const TUserLevel& level) {
    return "到 " + std::to_string(level.Level + 1) + " 级还差 " + std::to_string(level.Missing) + " 分";
}

}  // namespace sorrel
