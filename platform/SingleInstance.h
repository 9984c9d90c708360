// One client per desktop user, and messages to it from outside: an exclusive flock on a per-user lock
// file decides who is first (the kernel drops it when the holder ends, so a crash blocks nothing); the
// first then listens on a per-user Unix-domain socket (mode 0600, in $XDG_RUNTIME_DIR, else the temporary
// folder with the user id in its name), replacing any socket file a crashed holder left behind.
//
// A message is a window message in a frame of its own: id, wParam, lParam, dwData and a byte payload
// (all little-endian). A sent message gets the receiver's 64-bit result back; a posted one gets none.
// Both ends check that the peer runs as the same user (SO_PEERCRED); a frame from anyone else is
// dropped. Nothing here raises; every wait is bounded by the caller's limit. Not thread-safe per object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorrel {

struct TInstanceMessage {
    uint32_t Msg = 0;
    uint64_t WParam = 0;
    int64_t LParam = 0;
    uint64_t DwData = 0;
    std::string Data;         // the copied bytes of a copy-data message
    bool WantsResult = true;  // false for a posted message
};

// The largest payload a frame may carry; a longer one is refused by both ends.
inline constexpr uint32_t kMaxInstanceMessageData = 1u << 20;
// Bytes of a frame before its payload.
inline constexpr size_t kInstanceFrameHead = 4 + 1 + 4 + 8 + 8 + 8 + 4;

std::string EncodeInstanceMessage(const TInstanceMessage& message);

// Reads frames from a byte stream fed in pieces of any size.
class TInstanceMessageReader {
public:
    void Feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole frame, if one is there. A frame with a bad mark or an oversized payload puts the
    // reader in the failed state: the connection is to be dropped.
    std::optional<TInstanceMessage> Next();
    bool Failed() const { return failed_; }

private:
    std::string buffer_;
    bool failed_ = false;
};

// The 8-byte result frame of a sent message.
std::string EncodeInstanceResult(int64_t result);

class TSingleInstance {
public:
    explicit TSingleInstance(std::string name);
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // True when this process is the first instance: the lock is held and the socket listens
    // (ListenFd). False when another process holds the lock (or the lock file cannot be had).
    bool Claim();
    // The listening socket of the first instance (non-blocking, close-on-exec); -1 before Claim.
    int ListenFd() const { return listenFd_; }
    // Hands the listening socket over to another owner (which then closes it); the path stays ours.
    int ReleaseListenFd();

    const std::string& SocketPath() const { return socketPath_; }
    static std::string SocketPathFor(const std::string& name);

private:
    std::string name_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    bool bound_ = false;
};

// The sending side: a connection to the first instance of a name, with the first instance's pid (its
// "application window handle") learnt from the socket.
class TInstanceConnection {
public:
    TInstanceConnection() = default;
    ~TInstanceConnection();
    TInstanceConnection(const TInstanceConnection&) = delete;
    TInstanceConnection& operator=(const TInstanceConnection&) = delete;

    // Connects, trying again until the limit while the first instance is still setting up its socket.
    bool Connect(const std::string& name, int timeoutMs);
    pid_t PeerPid() const { return peerPid_; }
    // Posts a message (no result awaited).
    bool Post(TInstanceMessage message, int timeoutMs);
    // Sends a message and waits for its result up to the limit.
    std::optional<int64_t> Send(TInstanceMessage message, int timeoutMs);

private:
    // Sends all of bytes before the limit runs out, never raising SIGPIPE.
    bool sendAll(const std::string& bytes, int timeoutMs);
    int fd_ = -1;
    pid_t peerPid_ = 0;
};

// True when the process at the other end of a connected Unix socket runs as this process's user; its
// pid in *pid when given.
bool PeerIsSameUser(int fd, pid_t* pid = nullptr);

}  // namespace sorrel
