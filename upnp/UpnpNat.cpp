/*
 * Keeps the gateway's device record and the cached mapping list, each behind its own mutex that is
 * held only while a value is copied in or out. The device texts are published once and then
 * frozen, which lets DeviceInfo hand out pointers into them. GetMappingItem's pointers last only
 * until the list is next replaced.
 */
#include "upnp/UpnpNat.h"

namespace sorrel::upnp {

void CUpnpNat::SetBindAddress(std::string address) {
    std::lock_guard lock(lock_);
    bindAddress_ = std::move(address);
}

std::string CUpnpNat::BindAddress() const {
    std::lock_guard lock(lock_);
    return bindAddress_;
}

void CUpnpNat::Publish(TDeviceTexts texts) {
    std::lock_guard lock(lock_);
    // The first publication wins and later ones are dropped, so the texts behind DeviceInfo's
    // pointers never change.
    if (published_) return;
    texts_ = std::move(texts);
    published_ = true;
}

void CUpnpNat::UseGateway(TDeviceTexts texts) {
    // Marked before publishing so EnsureGateway will not start discovery. If texts were already
    // published, these are dropped.
    DiscoveryAttempted = true;
    Publish(std::move(texts));
}

TDeviceTexts CUpnpNat::Texts() const {
    std::lock_guard lock(lock_);
    return texts_;
}

std::string CUpnpNat::ControlURL() const {
    std::lock_guard lock(lock_);
    return texts_.ControlURL;
}

std::string CUpnpNat::ServiceType() const {
    std::lock_guard lock(lock_);
    return texts_.ServiceType;
}

const char* CUpnpNat::DeviceInfo(int32_t kind) const {
    std::lock_guard lock(lock_);
    // Returns null until texts with a control URL are published.
    if (!published_ || texts_.ControlURL.empty()) return nullptr;
    switch (kind) {
        case 1:
            return texts_.Reserved.c_str();
        case 2:
            return texts_.ServiceType.c_str();
        case 3:
            return texts_.Location.c_str();
        case 4:
            return texts_.URLBase.c_str();
        case 5:
            return texts_.ControlURL.c_str();
        case 6:
            return texts_.FriendlyName.c_str();
        case 7:
            return texts_.ModelName.c_str();
        default:
            return nullptr;
    }
}

void CUpnpNatManager::SetMappings(std::vector<UPNP_MAPPING_ENTRY> mappings) {
    std::lock_guard lock(lock_);
    mappings_ = std::move(mappings);
}

int32_t CUpnpNatManager::MappingCount() const {
    std::lock_guard lock(lock_);
    return static_cast<int32_t>(mappings_.size());
}

bool CUpnpNatManager::GetMappingItem(int32_t index, UPNP_PORT_MAPPING_ITEM* item) const {
    std::lock_guard lock(lock_);
    if (item == nullptr || index < 0 || static_cast<size_t>(index) >= mappings_.size()) return false;
    const UPNP_MAPPING_ENTRY& e = mappings_[static_cast<size_t>(index)];
    item->InternalPort = e.InternalPort;
    item->ExternalPort = e.ExternalPort;
    // Any protocol text other than UDP is reported as 0 (TCP).
    item->Protocol = e.Protocol == "UDP" ? 1 : 0;
    // These pointers stay valid only until SetMappings replaces the vector.
    item->RemoteHost = e.RemoteHost.c_str();
    item->Description = e.Description.c_str();
    item->InternalClient = e.InternalClient.c_str();
    return true;
}

}  // namespace sorrel::upnp
