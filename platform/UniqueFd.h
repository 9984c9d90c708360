// TUniqueFd: the one owner of a POSIX file descriptor (file, socket, eventfd, pipe end). It closes what it
// holds when it goes out of scope or is given another; moving hands the descriptor on. -1 means empty.
// Not thread-safe: one owner uses it at a time (another thread may still shutdown() the socket it
// holds, as the worker stop rules ask).
#pragma once

#include <utility>

namespace sorrel {

class TUniqueFd {
public:
    TUniqueFd() noexcept = default;
    explicit TUniqueFd(int fd) noexcept : fd_(fd) {}
    ~TUniqueFd() { Reset(); }
    TUniqueFd(TUniqueFd&& other) noexcept : fd_(other.Release()) {}
    TUniqueFd& operator=(TUniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return Valid(); }

    // Gives the descriptor up without closing it.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held (ignoring the result) and takes fd.
    void Reset(int fd = -1) noexcept;
    // Closes now and says how it went: 0, or the errno of close(). A written file must check this,
    // since the last write error may show only here. Empty: 0.
    int Close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace sorrel
