#include "platform/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

namespace sorrel {

void TUniqueFd::Reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // Never retried on EINTR: on Linux the descriptor is released whatever close() returns.
    if (old >= 0 && old != fd) ::close(old);
}

int TUniqueFd::Close() noexcept {
    const int old = Release();
    if (old < 0) return 0;
    return ::close(old) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace sorrel
