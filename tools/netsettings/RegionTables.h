// The regions of the quick-settings lists, each with the preferred and alternate DNS server of its
// provider there, in list order. Names that occur twice are separate rows with their own servers.
#pragma once

#include <span>

namespace orrin {

struct TRegion {
    const char* Name;
    const char* PreferredDns;
    const char* AlternateDns;
};

std::span<const TRegion> TelecomRegions();  // 49 rows
std::span<const TRegion> NetcomRegions();   // 21 rows

// The public resolvers the DNS boxes hold when the window opens, and the emergency pair.
inline constexpr const char* kInitialPreferredDns = "114.114.114.114";
inline constexpr const char* kInitialAlternateDns = "114.114.115.115";
inline constexpr const char* kEmergencyPreferredDns = "223.5.5.5";
inline constexpr const char* kEmergencyAlternateDns = "223.6.6.6";

}  // namespace orrin
