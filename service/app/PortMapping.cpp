#include "service/app/PortMapping.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/IniFile.h"

namespace sorrel {
namespace {

constexpr const char* kSection = "UPnPBinding";
constexpr const char* kDescription = "Sorrel_UDP";

// The two records handed to the library and what its callback reports; process-wide, as the callback
// carries no pointer back to an object.
struct TMappingRecords {
    std::mutex lock;
    std::condition_variable reported;
    UPNP_PORT_MAPPING_ITEM item{};
    UPNP_REMOVE_ITEM removal{};
    std::string internalClient;
    std::string settingsFile;
    bool mapped = false;
    uint64_t addsStarted = 0, addsReported = 0;
    int32_t lastAddResult = 0;
};

TMappingRecords& records() {
    static TMappingRecords r;
    return r;
}

}  // namespace

void UPnPMappingDone(int32_t kind, int32_t result, int32_t value, uint32_t) {
    TMappingRecords& r = records();
    std::string settingsFile;
    {
        std::lock_guard lock(r.lock);
        if (kind != 0) return;
        ++r.addsReported;
        r.lastAddResult = result;
        if (result == 0) {
            r.mapped = true;
            r.item.ExternalPort = static_cast<uint16_t>(value);
            r.removal.ExternalPort = static_cast<uint16_t>(value);
            settingsFile = r.settingsFile;
        }
    }
    if (!settingsFile.empty()) TIniFile(settingsFile).WriteInteger(kSection, "MappedPort", value & 0xFFFF);
    r.reported.notify_all();
}

TPortMapping::TPortMapping(std::string settingsFile, const std::string& libraryFolder)
    : settingsFile_(std::move(settingsFile)) {
    if (TIniFile(settingsFile_).ReadBool(kSection, "LoadLibrary", true))
        upnp_ = std::make_unique<TUPNP>(libraryFolder);
}

TPortMapping::~TPortMapping() {
    // The clean-up ends the library's waits, so a removal still looking for the gateway ends at once.
    if (upnp_) upnp_->CleanUp();
    if (removal_.joinable()) removal_.join();
}

void TPortMapping::Start(uint16_t boundPort, const std::string& privateIPv4, bool enableUPNP) {
    if (!upnp_) return;
    TMappingRecords& r = records();
    UPNP_PORT_MAPPING_ITEM item{};
    {
        std::lock_guard lock(r.lock);
        r.internalClient = privateIPv4;
        r.settingsFile = settingsFile_;
        r.item =
            UPNP_PORT_MAPPING_ITEM{boundPort, boundPort, 1, nullptr, kDescription, r.internalClient.c_str()};
        r.removal = UPNP_REMOVE_ITEM{boundPort, 1, nullptr};
        r.mapped = false;
        item = r.item;
    }
    TIniFile settings(settingsFile_);
    if (enableUPNP) {
        {
            std::lock_guard lock(r.lock);
            ++r.addsStarted;
        }
        // The library copies the item's texts before the call returns.
        if (upnp_->AddNatPortMapping(&item, UPnPMappingDone, 0) == 0) {
            std::lock_guard lock(r.lock);
            --r.addsStarted;
        }
        return;
    }
    const int64_t recorded = settings.ReadInteger(kSection, "MappedPort", 0);
    if (recorded <= 0 || recorded > 65535) return;  // nothing of ours on the router
    if (removal_.joinable()) removal_.join();
    {
        std::lock_guard lock(removalLock_);
        removing_ = true;
    }
    removal_ = std::thread([this, port = static_cast<uint16_t>(recorded)] { RemoveRecorded(port); });
}

void TPortMapping::RemoveRecorded(uint16_t externalPort) {
    const UPNP_REMOVE_ITEM removal{externalPort, 1, nullptr};
    if (upnp_->RemovePortMapping(&removal, nullptr, 0) != 0)
        TIniFile(settingsFile_).DeleteKey(kSection, "MappedPort");
    std::lock_guard lock(removalLock_);
    removing_ = false;
    removalEnded_.notify_all();
}

bool TPortMapping::WaitForRemoval(uint32_t milliseconds) {
    std::unique_lock lock(removalLock_);
    return removalEnded_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [this] { return !removing_; });
}

bool TPortMapping::Mapped() {
    std::lock_guard lock(records().lock);
    return records().mapped;
}

uint16_t TPortMapping::MappedExternalPort() {
    std::lock_guard lock(records().lock);
    return records().mapped ? records().item.ExternalPort : 0;
}

bool TPortMapping::WaitForAddReport(uint32_t milliseconds, int32_t* result) {
    TMappingRecords& r = records();
    std::unique_lock lock(r.lock);
    if (!r.reported.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return r.addsReported >= r.addsStarted; }))
        return false;
    if (result != nullptr) *result = r.lastAddResult;
    return true;
}

}  // namespace sorrel
