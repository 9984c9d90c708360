#include "service/app/PortMapping.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/DebugLog.h"
#include "platform/IniFile.h"

namespace sorrel {
namespace {

constexpr const char* kSection = "UPnPBinding";
constexpr const char* kDescription = "Sorrel_UDP";
constexpr const char* kMappedPort = "MappedPort";
constexpr const char* kEarlierPorts = "EarlierPorts";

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

uint16_t portOf(int64_t value) {
    return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// The earlier mappings' ports the settings record, in their order, each once.
std::vector<uint16_t> earlierPorts(const TIniFile& settings) {
    std::vector<uint16_t> ports;
    std::stringstream list(settings.ReadString(kSection, kEarlierPorts, ""));
    for (std::string item; std::getline(list, item, ',');) {
        char* end = nullptr;
        const uint16_t port = portOf(std::strtol(item.c_str(), &end, 10));
        if (port != 0 && end != item.c_str() && std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    return ports;
}

void writeEarlierPorts(TIniFile& settings, const std::vector<uint16_t>& ports) {
    if (ports.empty()) {
        settings.DeleteKey(kSection, kEarlierPorts);
        return;
    }
    std::string list;
    for (const uint16_t port : ports)
        list += (list.empty() ? "" : ",") + std::to_string(port);
    settings.WriteString(kSection, kEarlierPorts, list);
}

// The granted port becomes the recorded one; the one recorded before, when another, is still on the
// router and joins the earlier ones.
void recordGranted(const std::string& settingsFile, uint16_t granted) {
    TIniFile settings(settingsFile);
    std::vector<uint16_t> earlier = earlierPorts(settings);
    const uint16_t before = portOf(settings.ReadInteger(kSection, kMappedPort, 0));
    if (before != 0 && before != granted &&
        std::find(earlier.begin(), earlier.end(), before) == earlier.end())
        earlier.push_back(before);
    std::erase(earlier, granted);
    writeEarlierPorts(settings, earlier);
    settings.WriteInteger(kSection, kMappedPort, granted);
}

}  // namespace

void UPnPMappingDone(int32_t kind, int32_t result, int32_t value, uint32_t) {
    TMappingRecords& r = records();
    if (kind != 0) return;
    std::string settingsFile;
    {
        std::lock_guard lock(r.lock);
        if (result == 0) settingsFile = r.settingsFile;
    }
    // Recorded before the report, so whoever waits for the report reads the settings as they are now.
    if (!settingsFile.empty()) recordGranted(settingsFile, static_cast<uint16_t>(value & 0xFFFF));
    {
        std::lock_guard lock(r.lock);
        ++r.addsReported;
        r.lastAddResult = result;
        if (result == 0) {
            r.mapped = true;
            r.item.ExternalPort = static_cast<uint16_t>(value);
            r.removal.ExternalPort = static_cast<uint16_t>(value);
        }
    }
    r.reported.notify_all();
}

TPortMapping::TPortMapping(std::string settingsFile, const std::string& libraryFolder)
    : settingsFile_(std::move(settingsFile)) {
    if (TIniFile(settingsFile_).ReadBool(kSection, "LoadLibrary", true))
        upnp_ = std::make_unique<TUPNP>(libraryFolder);
}

TPortMapping::~TPortMapping() {
    stopping_ = true;
    {
        // Under the records' lock, so a removal waiting for the add's report cannot miss it.
        std::lock_guard lock(records().lock);
    }
    records().reported.notify_all();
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
            return;
        }
        // The mappings of earlier ports go once the router has answered for this one.
        if (portOf(settings.ReadInteger(kSection, kMappedPort, 0)) != 0 || !earlierPorts(settings).empty())
            startRemoval(true);
        return;
    }
    if (portOf(settings.ReadInteger(kSection, kMappedPort, 0)) == 0 && earlierPorts(settings).empty())
        return;  // nothing of ours on the router
    startRemoval(false);
}

void TPortMapping::startRemoval(bool afterAdd) {
    if (removal_.joinable()) removal_.join();
    {
        std::lock_guard lock(removalLock_);
        removing_ = true;
    }
    removal_ = std::thread([this, afterAdd] { RemoveRecorded(afterAdd); });
}

void TPortMapping::RemoveRecorded(bool afterAdd) {
    uint16_t current = 0;
    if (afterAdd) {
        TMappingRecords& r = records();
        std::unique_lock lock(r.lock);
        r.reported.wait(lock, [&] { return stopping_ || r.addsReported >= r.addsStarted; });
        if (r.mapped) current = r.item.ExternalPort;
    }
    // Without a mapping granted, the router was away or another machine holds the port: what is recorded
    // stays for the next start rather than removing a port that may now be another's.
    if (!afterAdd || current != 0) removeRecordedBut(current);
    std::lock_guard lock(removalLock_);
    removing_ = false;
    removalEnded_.notify_all();
}

void TPortMapping::removeRecordedBut(uint16_t current) {
    TIniFile settings(settingsFile_);
    std::vector<uint16_t> recorded = earlierPorts(settings);
    const uint16_t mapped = portOf(settings.ReadInteger(kSection, kMappedPort, 0));
    if (mapped != 0 && std::find(recorded.begin(), recorded.end(), mapped) == recorded.end())
        recorded.push_back(mapped);
    for (const uint16_t port : recorded) {
        if (stopping_) return;
        if (port == current) continue;
        const UPNP_REMOVE_ITEM removal{port, 1, nullptr};
        if (upnp_->RemovePortMapping(&removal, nullptr, 0) == 0) continue;  // kept for the next start
        OutputDebugString("[Sorrel] UPnP: the mapping of the earlier port " + std::to_string(port) +
                          " removed");
        std::vector<uint16_t> earlier = earlierPorts(settings);
        std::erase(earlier, port);
        writeEarlierPorts(settings, earlier);
        if (portOf(settings.ReadInteger(kSection, kMappedPort, 0)) == port)
            settings.DeleteKey(kSection, kMappedPort);
    }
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
