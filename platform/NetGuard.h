// The test safety net for outgoing traffic. Test runs set SORREL_LOOPBACK_ONLY: traffic may then go only
// to 127.0.0.0/8 and to the subnets listed in SORREL_TEST_SUBNETS ("10.1.2.0/24,10.1.3.0/24"), which
// only a test sets, and only for the network namespaces it made itself. Without SORREL_LOOPBACK_ONLY
// every destination is allowed. The variables are read at each call.
#pragma once

#include <cstdint>
#include <string>

namespace sorrel {

// Address in network byte order.
bool DestinationAllowed(uint32_t address);

// True when the subnet list names the address (network byte order); malformed entries match nothing.
bool SubnetListContains(const std::string& list, uint32_t address);

}  // namespace sorrel
