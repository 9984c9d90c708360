// The five values the window applies, their checks, the DNS script text and the random home-network
// address. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace orrin {

struct TNetworkValues {
    std::string Address, Mask, Gateway, PreferredDns, AlternateDns;
};

// A dotted IPv4 address: four decimal parts 0..255, no blanks, no leading zeros beyond "0" itself
// (those read as octal elsewhere). Host byte order.
std::optional<uint32_t> ParseIPv4(const std::string& text);
// The prefix length of a mask whose one bits are contiguous from the top; nothing otherwise.
std::optional<int> MaskPrefix(const std::string& mask);

// Which of the five values is wrong, by the label of its box ("IP地址", "子网掩码", "默认网关",
// "首选 DNS", "备用 DNS"); empty when all are usable. Usable means a network: the address a host of
// its subnet (not 0.0.0.0, loopback, multicast, the subnet's own or broadcast address), the mask a
// prefix of 1 to 30, the gateway another host of the same subnet.
std::string FirstInvalidValue(const TNetworkValues& values);

// The DNS script with its exact bytes: two constants, then the body that sets them on every adapter
// with IP enabled.
std::string DnsScriptText(const std::string& preferredDns, const std::string& alternateDns);

// "192.168.N." followed by a number from 2 to 254, and the network's ".1" gateway.
struct TRandomAddress {
    std::string Address, Gateway;
};
TRandomAddress RandomHomeAddress(int network, std::mt19937& random);

}  // namespace orrin
