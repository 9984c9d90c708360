#include "common/ReadStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorrel {

TFileReadStream::TFileReadStream(const std::string& path) {
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return;
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        fd_.Reset();
        return;
    }
    ::posix_fadvise(fd_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

TFileReadStream::~TFileReadStream() = default;

int64_t TFileReadStream::Size() {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0) return 0;
    return st.st_size;
}

bool TFileReadStream::Seek(int64_t position) {
    if (!fd_ || position < 0) return false;
    position_ = position;
    return true;
}

int64_t TFileReadStream::Read(void* buffer, size_t count) {
    if (!fd_) return -1;
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // A file may deliver less than asked before its end; only 0 means the end.
    while (done < count) {
        const ssize_t n = ::pread(fd_.Get(), out + done, count - done, position_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        position_ += n;
    }
    return static_cast<int64_t>(done);
}

bool TMemoryReadStream::Seek(int64_t position) {
    if (position < 0) return false;
    position_ = static_cast<size_t>(position);
    return true;
}

int64_t TMemoryReadStream::Read(void* buffer, size_t count) {
    if (position_ >= size_) return 0;
    const size_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

}  // namespace sorrel
