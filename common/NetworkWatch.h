// TNetworkWatch: IsNetworkConnected for a loop that asks every second, without reading the interface
// list and the routing table each time. A netlink socket subscribed to link, IPv4 address and IPv4
// route changes says when something changed; only then (and at the first question) is the state read
// again. Without a netlink socket (refused by the system) every question reads the state, as before.
//
// Failure contract: nothing raises. A netlink queue that overflowed counts as a change.
//
// Threads: one thread asks (the scheduler); the object keeps no shared state.
#pragma once

#include "platform/UniqueFd.h"

namespace sorrel {

class TNetworkWatch {
public:
    TNetworkWatch();
    TNetworkWatch(const TNetworkWatch&) = delete;
    TNetworkWatch& operator=(const TNetworkWatch&) = delete;

    // The same answer as IsNetworkConnected (a forced state included).
    bool Connected();
    // States read so far from the system (for tests and the idle benchmark).
    unsigned Reads() const { return reads_; }

private:
    // Takes what the kernel reported; true when anything (or an overflow) came.
    bool drainChanges();

    TUniqueFd netlink_;
    bool known_ = false;
    bool last_ = false;
    unsigned reads_ = 0;
};

}  // namespace sorrel
