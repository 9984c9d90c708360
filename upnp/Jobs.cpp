/*
 * Runs the three gateway jobs over the SOAP actions, and each one first calls EnsureGateway so
 * discovery runs at most once per device record. An add retries conflicts on random external
 * ports, then reads the mapping back to confirm it. A get-all walks the gateway's index list and
 * swaps the result into the cached list in one step.
 */
#include "upnp/Jobs.h"

#include <cstdlib>
#include <vector>

#include "upnp/SoapActions.h"

namespace sorrel::upnp {

TGatewayState EnsureGateway(CUpnpNatManager& manager, const TWaitControl& wait) {
    // exchange hands back the old flag, so only the first caller runs discovery; later callers
    // only check whether that run left a control URL.
    if (!manager.Nat.DiscoveryAttempted.exchange(true))
        return DiscoverGateway(manager.Nat, wait, manager.Discovery) ? TGatewayState::Known
                                                                     : TGatewayState::DiscoveryFailedNow;
    return manager.Nat.ControlURL().empty() ? TGatewayState::FailedEarlier : TGatewayState::Known;
}

uint16_t RandomExternalPort() {
    const int32_t r = std::rand() & 0x7FFF;  // the 15 bits the formula was made for
    // Worked range: r = 0 gives 2049, and r = 32767 gives 2080245762 / 32768 = 63484, plus 2049 =
    // 65533. The product stays inside int32.
    return static_cast<uint16_t>(r * 63486 / 32768 + 2049);
}

int32_t AddMappingJob(UPNP_MAPPING_ENTRY& entry, CUpnpNatManager& manager, const TWaitControl& wait) {
    if (EnsureGateway(manager, wait) != TGatewayState::Known) return UPNP_E_ADD_NO_GATEWAY;
    CUpnpNat& nat = manager.Nat;
    if (entry.ExternalPort == 0) entry.ExternalPort = entry.InternalPort;
    int32_t result = UPNP_E_PORT_CONFLICT;
    for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
        result = AddPortMapping(nat, entry.InternalClient, entry.RemoteHost, entry.ExternalPort,
                                entry.Protocol, entry.InternalPort, entry.Description, wait);
        if (result == UPNP_E_ACTION_FAILED) {
            // Only a conflict refusal on an entry that allows retries earns another attempt. After
            // the fifth conflict the loop ends with UPNP_E_PORT_CONFLICT.
            if (nat.LastErrorCode != kConflictErrorCode || !entry.Retry) return UPNP_E_ACTION_FAILED;
            result = UPNP_E_PORT_CONFLICT;
            // The entry keeps the port of the last attempt, which the callback reports.
            if (attempt + 1 < kAddAttempts) entry.ExternalPort = RandomExternalPort();
            continue;
        }
        if (result != 0) return result;
        std::string client;
        uint16_t internalPort = entry.InternalPort;
        // The mapping is confirmed only when the gateway names our client for this port and
        // protocol. The gateway's internal port then replaces the entry's.
        const int32_t check = GetSpecificPortMappingEntry(nat, entry.ExternalPort, entry.Protocol, &client,
                                                          &internalPort, wait);
        if (check == 0) entry.InternalPort = internalPort;
        return check == 0 && client == entry.InternalClient ? 0 : UPNP_E_NOT_CONFIRMED;
    }
    return result;
}

int32_t RemoveMappingJob(const UPNP_REMOVAL_ENTRY& entry, CUpnpNatManager& manager,
                         const TWaitControl& wait) {
    switch (EnsureGateway(manager, wait)) {
        case TGatewayState::DiscoveryFailedNow:
            return UPNP_E_DISCOVERY_FAILED;
        case TGatewayState::FailedEarlier:
            return UPNP_E_NO_CONTROL_URL;
        case TGatewayState::Known:
            break;
    }
    return DeletePortMapping(manager.Nat, entry.RemoteHost, entry.ExternalPort, entry.Protocol, wait);
}

int32_t GetAllMappingsJob(CUpnpNatManager& manager, const TWaitControl& wait) {
    if (EnsureGateway(manager, wait) != TGatewayState::Known) return -1;
    // The list is emptied first, so readers see no mappings during the walk rather than a stale
    // list.
    manager.SetMappings({});
    std::vector<UPNP_MAPPING_ENTRY> found;
    for (int32_t index = 0; index < kMappingIndexes; ++index) {
        UPNP_MAPPING_ENTRY scratch;
        // A 713 refusal ends the walk; any other failure just drops that index.
        const int32_t result = GetGenericPortMappingEntry(manager.Nat, index, scratch, wait);
        if (result == 0)
            found.push_back(std::move(scratch));
        else if (result == UPNP_E_ACTION_FAILED && manager.Nat.LastErrorCode == kIndexInvalidErrorCode)
            break;
    }
    const int32_t count = static_cast<int32_t>(found.size());
    manager.SetMappings(std::move(found));
    return count;
}

}  // namespace sorrel::upnp
