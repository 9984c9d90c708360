// TUPNP: the service's binding to the port-mapping library libUpnp.so. The library is loaded at run time
// from the program's own folder by its full path, only when the file is there, and its functions are
// bound by name; without it (missing file, a file that does not load, a missing function) every wrapper
// does nothing and returns 0, and the service runs without port mapping.
//
// Threads: create, the wrappers and destroy run on the thread that owns the object; the library runs
// adds on job threads of its own and calls back there. Destroying cleans the library up (which stops and
// joins its job threads, so no callback comes afterwards) and then unloads it.
#pragma once

#include <cstdint>
#include <string>

#include "upnp/Upnp.h"

namespace sorrel {

// The folder of the running program, where the library is looked for.
std::string ProgramFolder();

class TUPNP {
public:
    explicit TUPNP(const std::string& folder = ProgramFolder());
    ~TUPNP();
    TUPNP(const TUPNP&) = delete;
    TUPNP& operator=(const TUPNP&) = delete;

    bool Loaded() const { return handle_ != nullptr; }

    // The library's results (1 true, 0 false); 0 when the function is not bound.
    int32_t AddNatPortMapping(const UPNP_PORT_MAPPING_ITEM* item, UPNP_JOB_CALLBACK callback,
                              uint32_t userValue);
    // Runs on the calling thread; the first job of the library runs discovery first (up to about 15 s plus
    // one exchange).
    int32_t RemovePortMapping(const UPNP_REMOVE_ITEM* item, UPNP_JOB_CALLBACK callback, uint32_t userValue);
    void CleanUp();

private:
    void* handle_ = nullptr;
    decltype(&::UPNP_StartUp) startUp_ = nullptr;
    decltype(&::UPNP_CleanUp) cleanUp_ = nullptr;
    decltype(&::UPNP_AddNatPortMapping) addNatPortMapping_ = nullptr;
    decltype(&::UPNP_RemovePortMapping) removePortMapping_ = nullptr;
    decltype(&::UPNP_SetBindAddress) setBindAddress_ = nullptr;
    decltype(&::UPNP_SetActionTimeout) setActionTimeout_ = nullptr;
    decltype(&::UPNP_GetActionTimeout) getActionTimeout_ = nullptr;
    decltype(&::UPNP_GetDeviceInfo) getDeviceInfo_ = nullptr;
};

}  // namespace sorrel
