/*
 * Implements the first-instance claim and the sending side over a per-user Unix socket. Claim
 * takes a non-blocking flock on the lock file first, and only after that replaces and binds the
 * socket path, so only the lock holder rewrites the path. The destructor unlinks the path only
 * when this object bound it. A second process uses TInstanceConnection: Connect retries until the
 * holder listens and checks the peer's uid, then Post or Send writes one frame built by
 * EncodeInstanceMessage. Send also reads back the 8-byte little-endian result in the layout
 * EncodeInstanceResult writes.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/InstanceLock.h"
#include "platform/ShellFolders.h"

namespace sorrel {
namespace {

// The four bytes that open every frame; Next fails the reader on any other start.
constexpr char kMark[4] = {'S', 'R', 'L', 'M'};

// Appends the low sizeof(T) bytes of value, least significant first; a negative int64_t goes
// through its two's-complement bits, so -1 becomes eight 0xFF bytes.
template <typename T>
void putLE(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

// Each char is taken as uint8_t before shifting, so a byte of 0x80 or more does not sign-extend
// into the higher bytes; the cast back to int64_t restores a negative value.
template <typename T>
T getLE(const char* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return static_cast<T>(v);
}

using Clock = std::chrono::steady_clock;

// Clamped at 0, so poll never gets a negative (endless) wait; 0 also tells the callers that the
// time is up.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Refuses a path that leaves no room for the terminating zero, rather than truncating it; the
// memset supplies that zero.
bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

// Head of 37 bytes: mark at 0, flag at 4, Msg at 5, WParam at 9, LParam at 17, DwData at 25,
// payload length at 33, then the payload; Next reads the same offsets.
std::string EncodeInstanceMessage(const TInstanceMessage& message) {
    std::string out(kMark, sizeof kMark);
    out.push_back(message.WantsResult ? 1 : 0);
    putLE<uint32_t>(out, message.Msg);
    putLE<uint64_t>(out, message.WParam);
    putLE<int64_t>(out, message.LParam);
    putLE<uint64_t>(out, message.DwData);
    putLE<uint32_t>(out, static_cast<uint32_t>(message.Data.size()));
    out += message.Data;
    return out;
}

std::string EncodeInstanceResult(int64_t result) {
    std::string out;
    putLE<int64_t>(out, result);
    return out;
}

// Returns nothing both while a frame is incomplete and after a failure; Failed() tells the two
// apart. A bad mark or length fails the reader as soon as the 37 head bytes are in, without
// waiting for the payload.
std::optional<TInstanceMessage> TInstanceMessageReader::Next() {
    if (failed_ || buffer_.size() < kInstanceFrameHead) return std::nullopt;
    const char* p = buffer_.data();
    if (std::memcmp(p, kMark, sizeof kMark) != 0 || static_cast<uint8_t>(p[4]) > 1) {
        failed_ = true;
        return std::nullopt;
    }
    const uint32_t length = getLE<uint32_t>(p + 33);
    if (length > kMaxInstanceMessageData) {
        failed_ = true;
        return std::nullopt;
    }
    if (buffer_.size() < kInstanceFrameHead + length) return std::nullopt;
    TInstanceMessage message;
    message.WantsResult = p[4] == 1;
    message.Msg = getLE<uint32_t>(p + 5);
    message.WParam = getLE<uint64_t>(p + 9);
    message.LParam = getLE<int64_t>(p + 17);
    message.DwData = getLE<uint64_t>(p + 25);
    message.Data.assign(p + kInstanceFrameHead, length);
    // Only the consumed frame is erased; bytes of the next frame stay, so callers loop on Next
    // until it returns nothing.
    buffer_.erase(0, kInstanceFrameHead + length);
    return message;
}

// A failed or short SO_PEERCRED answer counts as another user; the peer's uid is compared with
// this process's effective uid.
bool PeerIsSameUser(int fd, pid_t* pid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    if (pid != nullptr) *pid = cred.pid;
    return cred.uid == ::geteuid();
}

// The initializer uses name_, not the moved-from name, which relies on name_ being declared before
// socketPath_.
TSingleInstance::TSingleInstance(std::string name)
    : name_(std::move(name)), socketPath_(SocketPathFor(name_)) {}

// Unlinking before closing the lock keeps the path ours until it is gone: a new instance can take
// the lock only after the unlink.
TSingleInstance::~TSingleInstance() {
    if (listenFd_ >= 0) ::close(listenFd_);
    // Only the lock holder bound the path; a later holder replaces it anyway.
    if (bound_) ::unlink(socketPath_.c_str());
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::string TSingleInstance::SocketPathFor(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + name + ".sock";
    return TempDir() + "/" + name + "-" + std::to_string(::getuid()) + ".sock";
}

// The lock alone makes this instance first. Once it is held, a socket failure still returns true
// with ListenFd at -1, and a repeated call retries only the socket.
bool TSingleInstance::Claim() {
    if (lockFd_ < 0) {
        int fd =
            ::open(TInstanceLock::LockPath(name_).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // LOCK_NB makes a second instance fail at once instead of blocking until the first ends.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        lockFd_ = fd;
    }
    if (listenFd_ >= 0) return true;
    sockaddr_un address{};
    if (!fillAddress(socketPath_, address)) return true;  // first, but unreachable from outside
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // Whatever sits at the path was left by an earlier holder of the lock, which has ended.
    ::unlink(socketPath_.c_str());
    // With umask 0177, bind creates the socket file as 0600, so it never exists with a wider mode;
    // the chmod below sets the same mode again.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0 || ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return true;
    }
    // Set only after bind, chmod and listen all succeed.
    bound_ = true;
    listenFd_ = fd;
    return true;
}

// After this the object no longer closes the socket, but bound_ stays set, so the destructor still
// unlinks the path.
int TSingleInstance::ReleaseListenFd() {
    int fd = listenFd_;
    listenFd_ = -1;
    return fd;
}

TInstanceConnection::~TInstanceConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool TInstanceConnection::Connect(const std::string& name, int timeoutMs) {
    sockaddr_un address{};
    if (!fillAddress(TSingleInstance::SocketPathFor(name), address)) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (!PeerIsSameUser(fd, &peerPid_)) {
                ::close(fd);
                return false;
            }
            fd_ = fd;
            return true;
        }
        ::close(fd);
        // A zero or negative timeoutMs gives exactly one attempt.
        if (msLeft(deadline) == 0) return false;
        // The holder of the lock binds its socket right after taking it; nothing signals that moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Each send waits in poll for the time left, so the whole write shares one deadline. A poll
// timeout or error gives false, and MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
bool TInstanceConnection::sendAll(const std::string& bytes, int timeoutMs) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TInstanceConnection::Post(TInstanceMessage message, int timeoutMs) {
    message.WantsResult = false;
    if (message.Data.size() > kMaxInstanceMessageData) return false;
    return sendAll(EncodeInstanceMessage(message), timeoutMs);
}

// The deadline is taken before sending, so the write and the wait for the result share timeoutMs.
std::optional<int64_t> TInstanceConnection::Send(TInstanceMessage message, int timeoutMs) {
    message.WantsResult = true;
    if (message.Data.size() > kMaxInstanceMessageData) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!sendAll(EncodeInstanceMessage(message), timeoutMs)) return std::nullopt;
    char result[8];
    size_t got = 0;
    // The result may arrive in pieces; a recv of 0 means that the peer closed before answering.
    while (got < sizeof result) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd_, result + got, sizeof result - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return getLE<int64_t>(result);
}

}  // namespace sorrel
