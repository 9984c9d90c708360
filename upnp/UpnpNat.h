// The library's records: the device record of the gateway (CUpnpNat), the manager that owns it with the
// cached mapping list (CUpnpNatManager), the job records, and the control every wait of a job looks at.
//
// Threads: the device record and the cached list are guarded by their own locks, held only to copy a
// value in or out, never across a network wait; the numbers and flags are atomics. Discovery publishes
// the gateway's texts once, as a whole; from then on they do not change, so pointers into them (the
// device info export) stay valid while the library is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "upnp/DiscoveryOptions.h"
#include "upnp/Upnp.h"

namespace sorrel::upnp {

// What every wait of a job looks at, every 10 ms: the library's running flag and the job's own stop
// request. A job run on the caller's thread has no stop request.
struct TWaitControl {
    const std::atomic<bool>* Running = nullptr;
    std::stop_token Stop;
    bool Abandoned() const { return (Running != nullptr && !Running->load()) || Stop.stop_requested(); }
};

// The gateway's texts as discovery found them.
struct TDeviceTexts {
    std::string Reserved;  // nothing fills it
    std::string ServiceType;
    std::string Location;
    std::string URLBase;
    std::string ControlURL;
    std::string FriendlyName;
    std::string ModelName;
};

class CUpnpNat {
public:
    std::atomic<int32_t> ActionTimeout{9000};  // receive budget of each HTTP exchange, ms
    std::atomic<int32_t> LastErrorCode{0};     // errorCode of the last refusal, -1 when it held none
    std::atomic<bool> DiscoveryAttempted{false};

    void SetBindAddress(std::string address);
    std::string BindAddress() const;  // dotted IPv4; empty: sockets are not bound

    // Discovery's result, stored once; later calls change nothing.
    void Publish(TDeviceTexts texts);
    TDeviceTexts Texts() const;
    std::string ControlURL() const;
    std::string ServiceType() const;
    // kind 1 reserved, 2 service type, 3 location, 4 URLBase, 5 control URL, 6 friendlyName, 7 modelName;
    // null before a successful discovery and for other kinds.
    const char* DeviceInfo(int32_t kind) const;

    // For tests and the job that must act on a gateway already known: publish texts and mark discovery
    // as done.
    void UseGateway(TDeviceTexts texts);

private:
    mutable std::mutex lock_;
    std::string bindAddress_;
    TDeviceTexts texts_;
    bool published_ = false;
};

// The library's copy of one mapping: the record of an add job and an element of the cached list.
struct UPNP_MAPPING_ENTRY {
    bool Retry = false;  // a conflict makes the add job try other external ports
    uint16_t InternalPort = 0;
    uint16_t ExternalPort = 0;
    std::string Protocol;  // "TCP" or "UDP"
    std::string Description;
    std::string RemoteHost;
    std::string InternalClient;
    UPNP_JOB_CALLBACK Callback = nullptr;
    uint32_t UserData = 0;
};

struct UPNP_REMOVAL_ENTRY {
    uint16_t ExternalPort = 0;
    std::string Protocol;
    std::string RemoteHost;
    UPNP_JOB_CALLBACK Callback = nullptr;
    uint32_t UserData = 0;
};

// The protocol text of a record's protocol number.
inline const char* ProtocolText(uint16_t protocol) {
    return protocol != 0 ? "UDP" : "TCP";
}

class CUpnpNatManager {
public:
    CUpnpNat Nat;
    TDiscoveryOptions Discovery;  // set before the first job

    void SetMappings(std::vector<UPNP_MAPPING_ENTRY> mappings);
    int32_t MappingCount() const;
    // Fills the item from the cached entry; its texts point into the cached list and stay valid until
    // the list is replaced. False for an index outside the list or a null item.
    bool GetMappingItem(int32_t index, UPNP_PORT_MAPPING_ITEM* item) const;

private:
    mutable std::mutex lock_;
    std::vector<UPNP_MAPPING_ENTRY> mappings_;
};

}  // namespace sorrel::upnp
