/*
 * Helpers over IPv4 addresses kept in network byte order. They convert addresses to and from text,
 * classify them, resolve host names through LookupIPv4, and pick the computer's mask and its
 * public and private addresses from its interfaces.
 */
#include "common/NetUtilsEx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "common/NameLookup.h"

namespace sorrel {
namespace {

// Octet n (0 = first) of an address in network byte order.
unsigned octet(uint32_t ip, int n) {
    // The bytes are read in memory order; because the value is in network byte order, byte 0 is
    // the first octet on any host.
    const auto* b = reinterpret_cast<const uint8_t*>(&ip);
    return b[n];
}

uint32_t fromOctets(unsigned a, unsigned b, unsigned c, unsigned d) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                              static_cast<uint8_t>(d)};
    uint32_t ip;
    std::memcpy(&ip, bytes, 4);
    return ip;
}

}  // namespace

std::string IpToWildcardText(uint32_t ip) {
    return std::to_string(octet(ip, 0)) + "." + std::to_string(octet(ip, 1)) + ".*.*";
}

std::string ResolveHostIp(std::string_view host) {
    if (host.empty()) return {};
    const TNameLookup found = LookupIPv4(std::string(host), kResolveHostTimeoutMs);
    uint32_t last = 0;
    for (uint32_t a : found.Addresses)
        if (a != 0) last = a;
    return last != 0 ? IpToText(last) : std::string();
}

uint32_t NetMaskFrom(const std::vector<TNetInterface>& interfaces) {
    const uint32_t loopback = fromOctets(127, 0, 0, 1);
    for (const auto& i : interfaces)
        if (i.Address != 0 && i.Address != loopback) return i.NetMask;
    return fromOctets(255, 0, 0, 0);
}

uint32_t GetLocalNetMask() {
    return NetMaskFrom(ListIPv4Interfaces());
}

std::string IpToText(uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::optional<uint32_t> TextToIp(std::string_view text) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

int32_t ClassifyIp(uint32_t ip) {
    const unsigned a = octet(ip, 0), b = octet(ip, 1);
    if (ip == 0 || ip == 0xFFFFFFFFu || ip == fromOctets(127, 0, 0, 1) || (a == 169 && b == 254))
        return kIpUnusable;
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return kIpPrivate;
    return kIpPublic;
}

void PickLocalIpAddresses(const std::vector<uint32_t>& addresses, uint32_t& publicIp, uint32_t& privateIp,
                          bool& noPublic) {
    noPublic = true;
    // best starts below kIpPrivate, so only the first private address passes the test at 649.
    // Unusable addresses never pass it. Every public address overwrites publicIp, so the last one
    // wins.
    int32_t best = kIpUnusable;
    size_t count = 0;
    uint32_t only = 0;
    for (uint32_t ip : addresses) {
        if (ip == 0) continue;
        ++count;
        only = ip;
        const int32_t kind = ClassifyIp(ip);
        if (kind == kIpPublic) {
            publicIp = ip;
            noPublic = false;
        } else if (kind > best) {
            privateIp = ip;
            if (noPublic) publicIp = ip;
            best = kIpPrivate;
        }
    }
    // count includes unusable addresses, so this applies only when the single non-zero address is
    // public; both outputs then hold it.
    if (count == 1 && ClassifyIp(only) == kIpPublic) privateIp = only;
}

void GetLocalIpAddresses(uint32_t& publicIp, uint32_t& privateIp, bool& noPublic) {
    std::vector<uint32_t> addresses;
    // Interfaces, not a lookup of the host name: that gives 127.0.1.1 on many systems.
    for (const auto& i : ListIPv4Interfaces())
        if (i.Up && !i.Loopback) addresses.push_back(i.Address);
    PickLocalIpAddresses(addresses, publicIp, privateIp, noPublic);
}

}  // namespace sorrel
