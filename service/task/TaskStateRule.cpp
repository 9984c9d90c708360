#include "service/task/TaskStateRule.h"

#include <array>

namespace sorrel {

namespace {

// The states each event may start from, as a bit mask over 0..7 (the removed state is in none).
constexpr uint16_t from(std::initializer_list<uint8_t> states) {
    uint16_t mask = 0;
    for (uint8_t s : states)
        mask = uint16_t(mask | (1u << s));
    return mask;
}

struct TMove {
    TTaskEvent Event;
    uint16_t From;
    uint8_t To;
};

// 0 initialising, 1 waiting, 2 connecting, 3 downloading, 4 verifying, 5 stopped, 6 finished, 7 failed.
// Data, waiting and seeking come only to a task that runs (0-3): a stop or a failure stands against
// them. Only a start takes a task out of 5 or 7; nothing but a removal leaves 6. The finish step, once
// it moved the file, finishes the task even when a stop or a storage failure came during its check:
// the file is at its destination and its record must say so.
constexpr std::array<TMove, 11> kMoves{{
    {TTaskEvent::Queue, from({0, 1, 2, 3}), 1},
    {TTaskEvent::Start, from({0, 1, 2, 5, 7}), 0},
    {TTaskEvent::StartQueued, from({0, 1, 2, 5, 7}), 1},
    {TTaskEvent::Seek, from({0, 1, 2, 3}), 2},
    {TTaskEvent::Data, from({0, 1, 2, 3}), 3},
    {TTaskEvent::AllData, from({0, 1, 2, 3}), 4},
    {TTaskEvent::Finish, from({0, 4, 5, 6, 7}), 6},
    {TTaskEvent::Recheck, from({4}), 2},
    {TTaskEvent::Stop, from({0, 1, 2, 3, 4, 5, 7}), 5},
    {TTaskEvent::Remove, from({0, 1, 2, 3, 4, 5, 6, 7}), kRemovedState},
    {TTaskEvent::Fail, from({0, 1, 2, 3, 4, 7}), 7},
}};

}  // namespace

std::optional<uint8_t> TaskStateAfter(uint8_t state, TTaskEvent event) {
    if (state > 7) return std::nullopt;
    for (const TMove& m : kMoves)
        if (m.Event == event) {
            if (!(m.From & (1u << state))) return std::nullopt;
            return m.To;
        }
    return std::nullopt;
}

}  // namespace sorrel
