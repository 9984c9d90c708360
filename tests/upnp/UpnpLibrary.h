// A fresh instance of libUpnp.so for one test: the built library is copied under a unique name and
// loaded from there, so the process-wide state of one test (a discovery is final) never reaches the
// next. The exports are bound by name, as the service binds them.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/TestServers.h"
#include "upnp/Upnp.h"

namespace sorrel::test {

class UpnpLibrary {
public:
    explicit UpnpLibrary(const std::string& built) {
        static std::atomic<int> counter{0};
        const fs::path copy = dir_ / ("libUpnp-" + std::to_string(counter++) + ".so");
        fs::copy_file(built, copy);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        bind(StartUp, "UPNP_StartUp");
        bind(CleanUp, "UPNP_CleanUp");
        bind(AddNatPortMapping, "UPNP_AddNatPortMapping");
        bind(RemovePortMapping, "UPNP_RemovePortMapping");
        bind(GetAllPortMappingInfo, "UPNP_GetAllPortMappingInfo");
        bind(GetPortMappingItem, "UPNP_GetPortMappingItem");
        bind(SetBindAddress, "UPNP_SetBindAddress");
        bind(SetActionTimeout, "UPNP_SetActionTimeout");
        bind(GetActionTimeout, "UPNP_GetActionTimeout");
        bind(GetDeviceInfo, "UPNP_GetDeviceInfo");
    }
    ~UpnpLibrary() {
        CleanUp();
        dlclose(handle_);
    }
    UpnpLibrary(const UpnpLibrary&) = delete;
    UpnpLibrary& operator=(const UpnpLibrary&) = delete;

    decltype(&UPNP_StartUp) StartUp;
    decltype(&UPNP_CleanUp) CleanUp;
    decltype(&UPNP_AddNatPortMapping) AddNatPortMapping;
    decltype(&UPNP_RemovePortMapping) RemovePortMapping;
    decltype(&UPNP_GetAllPortMappingInfo) GetAllPortMappingInfo;
    decltype(&UPNP_GetPortMappingItem) GetPortMappingItem;
    decltype(&UPNP_SetBindAddress) SetBindAddress;
    decltype(&UPNP_SetActionTimeout) SetActionTimeout;
    decltype(&UPNP_GetActionTimeout) GetActionTimeout;
    decltype(&UPNP_GetDeviceInfo) GetDeviceInfo;

private:
    template <typename F>
    void bind(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(handle_, name));
        if (function == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    }

    TempFolder dir_;
    void* handle_ = nullptr;
};

}  // namespace sorrel::test
