// The three jobs of the library: add a mapping (with retries on port conflicts and a read-back), remove a
// mapping, and read every mapping of the gateway into the cached list. Each first makes sure the gateway
// is known: the first job that needs it runs discovery on its own thread; a failed discovery is final.
//
// Failure contract: results are the library's codes (Upnp.h); the gateway's errorCode of a refusal stays
// in the device record. Every wait follows the wait control; no lock is held across a network wait.
#pragma once

#include <cstdint>

#include "upnp/Discovery.h"
#include "upnp/UpnpNat.h"

namespace sorrel::upnp {

enum class TGatewayState { Known, DiscoveryFailedNow, FailedEarlier };

// The discovery check shared by the jobs.
TGatewayState EnsureGateway(CUpnpNatManager& manager, const TWaitControl& wait);

// The entry's external port is left as the last attempt used.
int32_t AddMappingJob(UPNP_MAPPING_ENTRY& entry, CUpnpNatManager& manager, const TWaitControl& wait);
int32_t RemoveMappingJob(const UPNP_REMOVAL_ENTRY& entry, CUpnpNatManager& manager, const TWaitControl& wait);
// The number of mappings now cached, or -1 when no gateway is known. Asks the indexes from 0 on, up to
// 127, and stops at the first one the gateway answers as past its list (713); other failures skip the
// index.
int32_t GetAllMappingsJob(CUpnpNatManager& manager, const TWaitControl& wait);

inline constexpr int kAddAttempts = 5;
inline constexpr int kMappingIndexes = 128;
inline constexpr int32_t kConflictErrorCode = 718;
inline constexpr int32_t kIndexInvalidErrorCode = 713;  // SpecifiedArrayIndexInvalid

// A new external port after a conflict: 2049 to 65533.
uint16_t RandomExternalPort();

}  // namespace sorrel::upnp
