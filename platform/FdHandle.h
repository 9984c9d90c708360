// One owner for a file descriptor: closes it exactly once, when the owner goes or is reset.
#pragma once

#include <unistd.h>

#include <utility>

namespace sorrel {

class TFdHandle {
public:
    TFdHandle() = default;
    explicit TFdHandle(int fd) : fd_(fd) {}
    ~TFdHandle() { reset(); }
    TFdHandle(TFdHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TFdHandle& operator=(TFdHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    TFdHandle(const TFdHandle&) = delete;
    TFdHandle& operator=(const TFdHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace sorrel
