#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/ShellFolders.h"

namespace sorrel {

TInstanceLock::~TInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TInstanceLock::LockPath(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + name + ".lock";
    return TempDir() + "/" + name + "-" + std::to_string(::getuid()) + ".lock";
}

bool TInstanceLock::Acquire(const std::string& name) {
    if (fd_ >= 0) return true;
    int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace sorrel
