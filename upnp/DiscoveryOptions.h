// Timings and target of the gateway search; tests shorten them and name a target of their own.
#pragma once

#include <cstdint>
#include <optional>

namespace sorrel::upnp {

struct TDiscoveryOptions {
    uint16_t SsdpPort = 1900;
    uint32_t WindowMs = 15000;       // how long to wait for an answer
    uint32_t RoundMs = 3000;         // a new round of the three searches
    std::optional<uint32_t> Target;  // network byte order; unset: the routing table's gateway
};

}  // namespace sorrel::upnp
