// Test support: a plain UDP socket that injects hand-made datagrams (framed or raw, damaged,
// reordered, repeated, from any loopback address) and captures what the transport sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/Encrypt.h"

namespace sorrel::test {

using Bytes = std::vector<uint8_t>;

struct Datagram {
    Bytes data;
    uint32_t ip = 0;
    uint16_t port = 0;
};

class RawUdp {
public:
    explicit RawUdp(uint32_t ip = htonl(INADDR_LOOPBACK), uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip;
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("RawUdp: bind failed");
        ip_ = a.sin_addr.s_addr;
        port_ = ntohs(a.sin_port);
    }
    ~RawUdp() { ::close(fd_); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    uint32_t IP() const { return ip_; }
    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }

    void SendTo(uint32_t ip, uint16_t port, const Bytes& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip;
        to.sin_port = htons(port);
        if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            throw std::runtime_error("RawUdp: sendto failed");
    }

    // The next datagram, or nothing when none comes within the time.
    std::optional<Datagram> Receive(int timeoutMs = 2000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        Datagram d;
        d.data.resize(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        d.data.resize(static_cast<size_t>(n));
        d.ip = from.sin_addr.s_addr;
        d.port = ntohs(from.sin_port);
        return d;
    }

private:
    int fd_ = -1;
    uint32_t ip_ = 0;
    uint16_t port_ = 0;
};

inline void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Fields of one framed datagram; Frame() checksums and scrambles it as the transport does.
struct FrameSpec {
    uint8_t type = 1;
    uint8_t flag = 0;
    uint32_t userID = 77;
    uint32_t sequence = 0;
    uint8_t count = 1;
    uint8_t index = 0;
    Bytes payload;
    bool damage = false;  // flip one scrambled byte after the checksum was taken
};

inline Bytes Frame(const FrameSpec& s) {
    Bytes d(16 + s.payload.size());
    d[0] = s.type;
    d[1] = s.flag;
    PutLE32(&d[6], s.userID);
    PutLE32(&d[10], s.sequence);
    d[14] = s.count;
    d[15] = s.index;
    if (!s.payload.empty()) std::memcpy(&d[16], s.payload.data(), s.payload.size());
    PutLE32(&d[2], EncryptPacket(&d[6], static_cast<int>(d.size() - 6)));
    if (s.damage) d.back() ^= 0x5A;
    return d;
}

// A captured framed datagram, unscrambled; nullopt when its checksum is wrong.
struct FrameView {
    uint8_t type, flag, count, index;
    uint32_t userID, sequence;
    Bytes payload;
};
inline std::optional<FrameView> Unframe(Bytes d) {
    if (d.size() < 16 || d[0] != 1) return std::nullopt;
    if (!DecryptPacket(GetLE32(&d[2]), &d[6], static_cast<int>(d.size() - 6))) return std::nullopt;
    return FrameView{
        d[0], d[1], d[14], d[15], GetLE32(&d[6]), GetLE32(&d[10]), Bytes(d.begin() + 16, d.end())};
}

// A raw (type 2) datagram around contents, with a right or wrong checksum.
inline Bytes RawDatagram(const Bytes& contents, bool rightChecksum = true) {
    Bytes d(5 + contents.size());
    d[0] = 2;
    if (!contents.empty()) std::memcpy(&d[5], contents.data(), contents.size());
    uint32_t crc = CalcCRC32(contents.data(), static_cast<int>(contents.size()));
    if (!rightChecksum) crc ^= 1;
    PutLE32(&d[1], crc);
    return d;
}

inline Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

}  // namespace sorrel::test
