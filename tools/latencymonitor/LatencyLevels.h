// The latency reading and what it means: the parser of a ping summary, the eight levels with their
// texts and pictures, and the warning rule over successive readings. Plain C++, no Qt; texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbry {

// The average round-trip time in a ping output: the whole number between "Average = " (any case) and
// the next "m". 0 means no network (no "Average", or no number before the "m"). A reply faster than
// one millisecond reads "Average = 0ms"; it is a working network and counts as 1 ms.
int ParseLatency(std::string_view output);

struct TLevel {
    const char* trayTip;
    const char* networkState;  // Label5(0)
    const char* levelText;     // Label8
    int picture;               // 1..7 for Image1..Image7, 11 for Image11 (no network)
};

// The level of a latency in ms; 0 is no network, above 300 or below 0 the slowest level.
const TLevel& LevelFor(int latencyMs);

// Raises one warning after three slow readings (above 200 ms) and one recovery notice after three good
// ones while slow; a reading of the other kind does not reset a count.
class TWarningRule {
public:
    enum Event { None, BecameSlow, Recovered };

    Event Add(int latencyMs);
    void Clear() { *this = TWarningRule(); }
    bool Slow() const { return slow_; }

private:
    bool slow_ = false;
    uint16_t slowCount_ = 0;
    uint16_t recoveryCount_ = 0;
};

// "平均延时:" and the latency with a leading blank for values of 0 and above, and " 毫秒".
std::string AverageText(int latencyMs);

}  // namespace lumbry
