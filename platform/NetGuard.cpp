/*
 * Decides whether an outgoing IPv4 destination is permitted, based on environment variables read
 * at each call.
 */
#include "platform/NetGuard.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace sorrel {

bool SubnetListContains(const std::string& list, uint32_t address) {
    std::istringstream entries(list);
    std::string entry;
    const uint32_t host = ntohl(address);
    while (std::getline(entries, entry, ',')) {
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) continue;
        in_addr net{};
        if (inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) != 1) continue;
        char* end = nullptr;
        const std::string bitsText = entry.substr(slash + 1);
        const long bits = std::strtol(bitsText.c_str(), &end, 10);
        if (bitsText.empty() || *end != '\0' || bits < 8 || bits > 32) continue;
        const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
        if ((host & mask) == (ntohl(net.s_addr) & mask)) return true;
    }
    return false;
}

bool DestinationAllowed(uint32_t address) {
    const char* only = std::getenv("SORREL_LOOPBACK_ONLY");
    // An unset, empty or "0" value leaves traffic unrestricted.
    if (only == nullptr || *only == '\0' || std::strcmp(only, "0") == 0) return true;
    // The top byte of the host-order address decides loopback.
    if ((ntohl(address) >> 24) == 127) return true;
    const char* subnets = std::getenv("SORREL_TEST_SUBNETS");
    return subnets != nullptr && SubnetListContains(subnets, address);
}

}  // namespace sorrel
