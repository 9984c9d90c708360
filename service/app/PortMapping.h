// The service's mapping of its UDP port on the router, as the core object drives it: it creates the
// binding at the start of its start-up routine, calls Start with the port it bound at the end of it, and
// frees the binding last when it stops (the router's mapping stays).
//
// Settings, in Syscfg.ini, section "UPnPBinding": LoadLibrary (default 1) set to 0 keeps the library
// unloaded whatever EnableUPNP says; MappedPort is the router's external port of the
// last mapping the library confirmed, kept so that a later start with EnableUPNP off removes exactly
// that mapping, and only when there is one; EarlierPorts ("47800,47801") are the external ports of this
// installation's earlier mappings that are still to be removed. Every mapping recorded that is not the
// current one is removed: once the add of a start has reported (the port moved), or at once with
// EnableUPNP off; a removal that fails stays recorded and is tried again at the next start.
//
// Threads: construction, Start and destruction run on the core's thread; the add job's callback
// (UPnPMappingDone) runs on the library's job thread and writes only the process-wide records below, under
// their lock, and the settings before it reports. The removal runs on a thread of its own, since it may take
// as long as a discovery and start-up must go on (and read its signals); freeing the binding stops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/app/UPNPExport.h"
#include "upnp/Upnp.h"

namespace sorrel {

// The library's callback: an add job (kind 0) that ended with 0 records the mapping and the external
// port the router granted, in both records and in the settings, where a mapping recorded before on
// another port joins the earlier ones. Other jobs and results change nothing.
void UPnPMappingDone(int32_t kind, int32_t result, int32_t value, uint32_t userValue);

class TPortMapping {
public:
    // Creates the binding (loads the library from `libraryFolder`) unless the settings skip it.
    explicit TPortMapping(std::string settingsFile, const std::string& libraryFolder = ProgramFolder());
    // Frees the binding: library clean-up (its job threads and a removal still running stopped) and
    // unload.
    ~TPortMapping();
    TPortMapping(const TPortMapping&) = delete;
    TPortMapping& operator=(const TPortMapping&) = delete;

    bool BindingLoaded() const { return upnp_ && upnp_->Loaded(); }

    // Fills the records (internal and external port = the bound port, UDP, no remote host, description
    // "Sorrel_UDP", internal client = the private address) and, with EnableUPNP on, asks for the mapping
    // and, once that reports, removes the other recorded ones; with it off, starts removing every mapping
    // recorded earlier, when there is one.
    void Start(uint16_t boundPort, const std::string& privateIPv4, bool enableUPNP);
    // Waits up to `milliseconds` for the removals Start began; true when none runs (any more).
    bool WaitForRemoval(uint32_t milliseconds);

    // What the callback recorded.
    static bool Mapped();
    static uint16_t MappedExternalPort();
    // Waits up to `milliseconds` for the add job started by Start to report; false on time-out.
    static bool WaitForAddReport(uint32_t milliseconds, int32_t* result = nullptr);

private:
    // Removes the recorded mappings but the current one; after an add, once it reported.
    void RemoveRecorded(bool afterAdd);
    // Removes every recorded mapping but the one of `current` (0: none), forgetting each one removed.
    void removeRecordedBut(uint16_t current);
    void startRemoval(bool afterAdd);

    std::string settingsFile_;
    std::unique_ptr<TUPNP> upnp_;
    std::mutex removalLock_;
    std::condition_variable removalEnded_;
    bool removing_ = false;  // guarded by removalLock_
    std::atomic<bool> stopping_{false};
    std::thread removal_;
};

}  // namespace sorrel
