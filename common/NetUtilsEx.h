// IPv4 helpers of the service: resolving names, dotted text, address classes, the computer's own
// addresses and net mask, and masked addresses for display. Addresses are 32-bit values in network
// byte order (the first octet in the lowest byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetInterfaces.h"

namespace sorrel {

// Address classes.
enum : int32_t { kIpUnusable = -1, kIpPrivate = 0, kIpPublic = 1 };

// "a.b.*.*" of the first two octets.
std::string IpToWildcardText(uint32_t ip);

// The last IPv4 address the resolver gives for the name, as dotted text; empty when there is none or
// no answer comes within kResolveHostTimeoutMs.
inline constexpr uint32_t kResolveHostTimeoutMs = 10000;
std::string ResolveHostIp(std::string_view host);

// The mask of the first interface whose address is neither 0.0.0.0 nor 127.0.0.1; 255.0.0.0 without one.
uint32_t GetLocalNetMask();
uint32_t NetMaskFrom(const std::vector<TNetInterface>& interfaces);

std::string IpToText(uint32_t ip);
// The address of strict dotted text; nullopt for anything else (255.255.255.255 is an address).
std::optional<uint32_t> TextToIp(std::string_view text);

// -1 for 0.0.0.0, 255.255.255.255, 127.0.0.1 and 169.254.x.x; 0 for 10/8, 172.16/12 and 192.168/16;
// 1 for every other address.
int32_t ClassifyIp(uint32_t ip);

// The computer's public and private address from the addresses of its interfaces that are up and not
// loopback. noPublic stays set when no public address is found; without any address the outputs keep
// their values.
void GetLocalIpAddresses(uint32_t& publicIp, uint32_t& privateIp, bool& noPublic);
// The same choice over a list of addresses in interface order.
void PickLocalIpAddresses(const std::vector<uint32_t>& addresses, uint32_t& publicIp, uint32_t& privateIp,
                          bool& noPublic);

}  // namespace sorrel
