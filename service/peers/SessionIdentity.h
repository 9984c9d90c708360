// The service's session record: who it is to the product's servers and to peers. Kept by the server
// session, copied whole (by value) into the task manager for the peer messages.
#pragma once

#include <cstdint>

namespace sorrel {

inline constexpr uint16_t kClientVersion = 1171;

struct TSessionIdentity {
    uint32_t UserId = 0;
    uint32_t OutsideIp = 0;  // IPv4 values in network byte order, ports as host numbers
    uint16_t OutsidePort = 0;
    uint32_t PrivateIp = 0;
    uint16_t PrivatePort = 0;
    uint32_t NetMask = 0;
    uint32_t CmdServerIp = 0;  // the command server last used
    uint16_t CmdServerPort = 0;
    uint16_t ClientVersion = kClientVersion;
    uint8_t NatType = 0;  // 0 to 4
};

}  // namespace sorrel
