// The computer's IPv4 interfaces and its routing table, in place of the IP helper interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorrel {

// One IPv4 address of an interface; addresses and masks in network byte order.
struct TNetInterface {
    std::string Name;
    bool Up = false;
    bool Running = false;
    bool Loopback = false;
    uint32_t Address = 0;
    uint32_t NetMask = 0;
};

// Every IPv4 address of every interface, in the system's order; empty when the list cannot be read.
std::vector<TNetInterface> ListIPv4Interfaces();

// The text of the kernel's IPv4 routing table as the calling thread sees it (a thread may have entered
// another network namespace than the process); empty when it cannot be read.
std::string ReadIPv4RouteTable();

// The interfaces that hold an up default route in a routing table text.
std::vector<std::string> DefaultRouteInterfaces(const std::string& routeTable);

// The gateways of the up default routes in a routing table text, in table order, network byte order;
// routes without a gateway are left out.
std::vector<uint32_t> DefaultGateways(const std::string& routeTable);

}  // namespace sorrel
