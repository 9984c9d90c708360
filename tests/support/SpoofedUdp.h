// TSpoofedUdp: sends UDP datagrams with any sender address and port on loopback, as a forger on the
// path would, through a raw IPv4 socket that writes its own headers. It needs CAP_NET_RAW; Ok() is
// false without it (tests then skip). Destinations outside 127.0.0.0/8 are refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/UniqueFd.h"

namespace sorrel::test {

class TSpoofedUdp {
public:
    TSpoofedUdp() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {
        int on = 1;
        ok_ = fd_.Get() >= 0 && ::setsockopt(fd_.Get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) == 0;
    }
    bool Ok() const { return ok_; }
    // Addresses in network byte order, ports as plain numbers. True when the datagram went out.
    bool Send(uint32_t fromIp, uint16_t fromPort, uint32_t toIp, uint16_t toPort, const uint8_t* data,
              size_t length) {
        if (!ok_ || (ntohl(toIp) >> 24) != 127 || length > 65000) return false;
        std::vector<uint8_t> packet(28 + length, 0);
        uint8_t* ip = packet.data();
        ip[0] = 0x45;  // IPv4, 20-byte header
        putBE16(ip + 2, uint16_t(packet.size()));
        ip[8] = 64;  // time to live
        ip[9] = IPPROTO_UDP;
        std::memcpy(ip + 12, &fromIp, 4);
        std::memcpy(ip + 16, &toIp, 4);
        putBE16(ip + 10, checksum(ip, 20));
        uint8_t* udp = ip + 20;
        putBE16(udp, fromPort);
        putBE16(udp + 2, toPort);
        putBE16(udp + 4, uint16_t(8 + length));  // checksum 0: none, as IPv4 allows
        std::memcpy(udp + 8, data, length);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = toIp;
        return ::sendto(fd_.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == ssize_t(packet.size());
    }
    bool Send(uint32_t fromIp, uint16_t fromPort, uint32_t toIp, uint16_t toPort,
              const std::vector<uint8_t>& datagram) {
        return Send(fromIp, fromPort, toIp, toPort, datagram.data(), datagram.size());
    }

private:
    static void putBE16(uint8_t* at, uint16_t v) {
        at[0] = uint8_t(v >> 8);
        at[1] = uint8_t(v);
    }
    static uint16_t checksum(const uint8_t* bytes, size_t length) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < length; i += 2)
            sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return uint16_t(~sum);
    }

    TUniqueFd fd_;
    bool ok_ = false;
};

}  // namespace sorrel::test
