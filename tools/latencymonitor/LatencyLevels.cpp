/*
 * Turns ping output into a whole-millisecond latency, maps it to one of eight display levels, and
 * tracks slow and recovered states across readings. ParseLatency's result feeds both LevelFor and
 * TWarningRule::Add, and 0 means no network in every part.
 */
#include "LatencyLevels.h"

#include <algorithm>
#include <cctype>

namespace lumbry {
namespace {

// Case-insensitive search starting at from; returns npos when the word no longer fits in the rest
// of the text.
size_t findNoCase(std::string_view text, std::string_view word, size_t from = 0) {
    for (size_t i = from; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                                      std::tolower(static_cast<unsigned char>(word[k])))
            ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// Index 0 is no network; indexes 1 to 7 cover 50 ms steps, fastest first, and the last also takes
// any reading out of range.
const TLevel kLevels[] = {
    {"请检查网络", "网络状态: 无网络", "网络断开", 11},
    {"速度飞快", "网络状态: 速度飞快", "畅通等级: 7级", 1},
    {"速度很好", "网络状态: 速度很好", "畅通等级: 6级", 2},
    {"速度还行", "网络状态: 速度还行", "畅通等级: 5级", 3},
    {"速度不行", "网络状态: 速度不行", "畅通等级: 4级", 4},
    {"速度很慢", "网络状态: 速度很慢", "畅通等级: 3级", 5},
    {"速度特慢", "网络状态: 速度特慢", "畅通等级: 2级", 6},
    {">速度最慢", "网络状态: 速度特特慢", "畅通等级: 1级", 7},
};

}  // namespace

int ParseLatency(std::string_view output) {
    size_t p = findNoCase(output, "Average");
    if (p == std::string_view::npos) return 0;
    // The word, a blank, "=" and a blank.
    size_t start = p + 10;
    if (start > output.size()) return 0;
    std::string_view rest = output.substr(start);
    size_t m = findNoCase(rest, "m");
    // m == 0 means nothing lies between the "=" and the unit.
    if (m == std::string_view::npos || m == 0) return 0;
    std::string_view number = rest.substr(0, m);
    while (!number.empty() && number.front() == ' ')
        number.remove_prefix(1);
    while (!number.empty() && number.back() == ' ')
        number.remove_suffix(1);
    if (number.empty()) return 0;
    long value = 0;
    for (char c : number) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        // Clamped at 1000000 so a long run of digits cannot overflow; any non-digit, as in
        // "23.5ms", makes the result 0.
        value = std::min(value * 10 + (c - '0'), 1000000L);
    }
    return value == 0 ? 1 : static_cast<int>(value);
}

const TLevel& LevelFor(int latencyMs) {
    if (latencyMs == 0) return kLevels[0];
    if (latencyMs < 0 || latencyMs > 300) return kLevels[7];
    // 1 to 50 ms gives index 1, 51 to 100 gives 2, and so on up to 251 to 300, which gives 6; for
    // example, 300 gives (300 + 49) / 50 = 6.
    return kLevels[(latencyMs + 49) / 50];
}

TWarningRule::Event TWarningRule::Add(int latencyMs) {
    if (latencyMs > 200) {
        if (slow_) return None;
        // Slow readings add up across good ones: the readings 250, 100, 250, 100, 250 report
        // BecameSlow at the fifth.
        if (++slowCount_ < 3) return None;
        slow_ = true;
        slowCount_ = 0;
        return BecameSlow;
    }
    // A good reading while not slow leaves both counts as they are.
    if (!slow_) return None;
    if (++recoveryCount_ < 3) return None;
    slow_ = false;
    recoveryCount_ = 0;
    return Recovered;
}

std::string AverageText(int latencyMs) {
    // 0 gives "平均延时: 0 毫秒"; -5 would give "平均延时:-5 毫秒", without the blank.
    return std::string("平均延时:") + (latencyMs >= 0 ? " " : "") + std::to_string(latencyMs) + " 毫秒";
}

}  // namespace lumbry
