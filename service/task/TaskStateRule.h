// Which state changes a download task allows: one table of moves (state before × event → state
// after), so that a stop always wins over data that arrives with it, a removed task never comes back
// and a finished task never goes back to work. TDownTask::Move is the only writer of a task's state
// and asks this table; a move the table lacks is refused and changes nothing.
//
// States are the numbers the client reads (0 initialising ... 7 failed); kRemovedState is the task's
// own mark of a removal, reported as 5 (stopped), from which no event moves it.
//
// Threads: pure functions of their arguments, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>

namespace sorrel {

enum class TTaskEvent : uint8_t {
    Queue,        // a running task waits (no slot, no source left, stalled for good): 1
    Start,        // started, or given a slot: 0
    StartQueued,  // started, or its slot taken away, while no slot is free: 1
    Seek,         // it looks for sources (resolved, files made, a segment fetched again): 2
    Data,         // data arrived: 3
    AllData,      // every block is in: 4 (the finish step runs)
    Finish,       // the finish step moved the file (or found it moved at load): 6
    Recheck,      // the finish step's check sent segments back to be fetched again: 2
    Stop,         // a person (or the service) stopped it: 5
    Remove,       // it is removed from the list (or destroyed): kRemovedState, for good
    Fail,         // it cannot go on (storage, names, a failed check for good, resolution): 7
};

inline constexpr uint8_t kRemovedState = 8;

// The state the event moves a task in state `from` to; nothing when the table has no such move.
std::optional<uint8_t> TaskStateAfter(uint8_t from, TTaskEvent event);

// What a state reads as outside the task (a removal is a stop).
constexpr uint8_t ReportedTaskState(uint8_t state) {
    return state == kRemovedState ? 5 : state;
}

}  // namespace sorrel
