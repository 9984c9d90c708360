// One running instance per user: an exclusive flock on a per-user lock file
// ($XDG_RUNTIME_DIR/<name>.lock, else <temp>/<name>-<uid>.lock). The kernel drops the lock when the
// process ends, so nothing left behind by a crash blocks the next start. Not thread-safe.
#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace sorrel {

class TInstanceLock {
public:
    TInstanceLock() = default;
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // True when this object now holds the lock; false when another holder has it or the file
    // cannot be opened (a lock file that is a symbolic link is refused).
    bool Acquire(const std::string& name);
    bool Held() const { return fd_.Valid(); }

    static std::string LockPath(const std::string& name);

private:
    TUniqueFd fd_;
};

}  // namespace sorrel
