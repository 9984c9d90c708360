/*
 * Keeps one process per user and name by holding a non-blocking exclusive flock on a lock file for
 * as long as the descriptor stays open.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/ShellFolders.h"

namespace sorrel {

std::string TInstanceLock::LockPath(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder is already per-user. The temporary-folder fallback adds the uid so that
    // users do not share a file.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + name + ".lock";
    return TempDir() + "/" + name + "-" + std::to_string(::getuid()) + ".lock";
}

bool TInstanceLock::Acquire(const std::string& name) {
    // A second call on a held lock succeeds without reopening.
    if (fd_) return true;
    TUniqueFd fd(::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    fd_ = std::move(fd);
    return true;
}

}  // namespace sorrel
