// Finding the gateway: an SSDP search sent to the default gateway of the routing table (or, when the
// table names none, to the multicast group), the first trusted answer's LOCATION, the device description
// fetched from it, and the control URL of the matching service. Runs at most once per process, on the
// thread of the job that needs the gateway first; its texts are published into the device record only on
// success.
//
// Trust: with a unicast search only answers from the address searched are read; the LOCATION host must be
// the address that answered, the control URL's host the LOCATION host; a location, URLBase or control URL
// with a space or control character is refused.
//
// Failure contract: every failure is a plain false (no socket, bind failure, abandoned, no answer in the
// search window, a non-2xx or untrusted answer, no matching service or control URL); the socket is closed
// on every path. Every wait looks at the wait control every 10 ms.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upnp/UpnpNat.h"

namespace sorrel::upnp {

inline constexpr uint32_t kSsdpMulticast = 0xFAFFFFEFu;  // 239.255.255.250 in network byte order

// The search targets, in search order: the PPP and IP connection services and the gateway device of
// version 1 (0 to 2), then the IP connection service and the gateway device of version 2 (3 and 4).
std::string SearchTarget(int pair);
inline constexpr int kSearchPairs = 5;
std::string SearchDatagram(const std::string& target);

bool DiscoverGateway(CUpnpNat& nat, const TWaitControl& wait, const TDiscoveryOptions& options = {});

// The first default gateway of the calling thread's routing table; false when the table cannot be read,
// true with 0 when it names none.
bool GetGatewayAddress(uint32_t& address);

ssize_t SendSearchDatagram(int fd, uint32_t address, uint16_t port, const std::string& text);

// Examines one search answer: fills the texts' service type (the matching target) and location. False when
// the answer is not 2xx or no target with a location line is in it.
bool ParseSearchAnswer(std::string datagram, TDeviceTexts& texts);

// Reads a device description fetched from `authority` into the texts: friendlyName, modelName, URLBase
// (ending in "/") and the control URL of the texts' service type or, when the description has no such
// service, of its first connection service (the service type changes to it). False when no control URL
// results.
bool ParseDeviceDescription(std::string_view description, const std::string& authority, TDeviceTexts& texts);

// Fetches the description from the location and parses it.
bool ReadDeviceDescription(CUpnpNat& nat, TDeviceTexts& texts, const TWaitControl& wait);

}  // namespace sorrel::upnp
