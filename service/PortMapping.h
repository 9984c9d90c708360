// The service's mapping of its UDP port on the router, as the core object drives it: it creates the
// binding at the start of its start-up routine, calls Start with the port it bound at the end of it, and
// frees the binding last when it stops (the router's mapping stays).
//
// Settings, in Syscfg.ini, section "UPnPBinding": LoadLibrary (default 0) must be 1 for the binding to
// be used at all, so a fresh install contacts no router; MappedPort is the router's external port of the
// last mapping the library confirmed, kept so that a later start with EnableUPNP off removes exactly
// that mapping, and only when there is one.
//
// Threads: construction, Start and destruction run on the core's thread; the add job's callback
// (UPnPMappingDone) runs on the library's job thread and writes only the process-wide records below, under
// their lock. The removal runs on the calling thread and may take as long as a discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/UPNPExport.h"
#include "upnp/Upnp.h"

namespace sorrel {

// The library's callback: an add job (kind 0) that ended with 0 records the mapping and the external
// port the router granted, in both records and in the settings. Other jobs and results change nothing.
void UPnPMappingDone(int32_t kind, int32_t result, int32_t value, uint32_t userValue);

class TPortMapping {
public:
    // Creates the binding (loads the library from `libraryFolder`) unless the settings skip it.
    explicit TPortMapping(std::string settingsFile, const std::string& libraryFolder = ProgramFolder());
    // Frees the binding: library clean-up (its job threads stopped) and unload.
    ~TPortMapping();
    TPortMapping(const TPortMapping&) = delete;
    TPortMapping& operator=(const TPortMapping&) = delete;

    bool BindingLoaded() const { return upnp_ && upnp_->Loaded(); }

    // Fills the records (internal and external port = the bound port, UDP, no remote host, description
    // "Sorrel_UDP", internal client = the private address) and, with EnableUPNP on, asks for the mapping;
    // with it off, removes the mapping recorded earlier, when there is one.
    void Start(uint16_t boundPort, const std::string& privateIPv4, bool enableUPNP);

    // What the callback recorded.
    static bool Mapped();
    static uint16_t MappedExternalPort();
    // Waits up to `milliseconds` for the add job started by Start to report; false on time-out.
    static bool WaitForAddReport(uint32_t milliseconds, int32_t* result = nullptr);

private:
    std::string settingsFile_;
    std::unique_ptr<TUPNP> upnp_;
};

}  // namespace sorrel
