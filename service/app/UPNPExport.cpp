/*
 * Loads the UPnP library from a given folder by full path and binds its exports to function
 * pointers, looking each one up by name. The wrappers call through a bound pointer and return 0
 * when the export or the library is absent, which callers read as failure.
 */
#include "service/app/UPNPExport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Process.h"

namespace sorrel {
namespace {

template <typename F>
void bindExport(void* handle, F& function, const char* name) {
    // dlsym gives null for a missing name, which leaves that pointer null for the wrappers to
    // check.
    function = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

std::string ProgramFolder() {
    return std::filesystem::path(ProgramFile()).parent_path().string();
}

TUPNP::TUPNP(const std::string& folder) {
    if (folder.empty()) return;
    // A full path: the loader never searches elsewhere for a file of that name.
    const std::string file =
        std::filesystem::absolute(std::filesystem::path(folder) / UPNP_LIBRARY_FILE).string();
    if (access(file.c_str(), F_OK) != 0) return;
    // RTLD_NOW resolves the library's symbols at load, so unresolved ones fail here; RTLD_LOCAL
    // keeps its symbols from serving later loads.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    bindExport(handle_, startUp_, "UPNP_StartUp");
    bindExport(handle_, cleanUp_, "UPNP_CleanUp");
    bindExport(handle_, addNatPortMapping_, "UPNP_AddNatPortMapping");
    bindExport(handle_, removePortMapping_, "UPNP_RemovePortMapping");
    bindExport(handle_, setBindAddress_, "UPNP_SetBindAddress");
    bindExport(handle_, setActionTimeout_, "UPNP_SetActionTimeout");
    bindExport(handle_, getActionTimeout_, "UPNP_GetActionTimeout");
    bindExport(handle_, getDeviceInfo_, "UPNP_GetDeviceInfo");
}

TUPNP::~TUPNP() {
    if (handle_ == nullptr) return;
    // CleanUp runs while the library is still mapped, because after dlclose none of its code may
    // run.
    CleanUp();
    dlclose(handle_);
}

int32_t TUPNP::AddNatPortMapping(const UPNP_PORT_MAPPING_ITEM* item, UPNP_JOB_CALLBACK callback,
                                 uint32_t userValue) {
    return addNatPortMapping_ != nullptr ? addNatPortMapping_(item, callback, userValue) : 0;
}

int32_t TUPNP::RemovePortMapping(const UPNP_REMOVE_ITEM* item, UPNP_JOB_CALLBACK callback,
                                 uint32_t userValue) {
    return removePortMapping_ != nullptr ? removePortMapping_(item, callback, userValue) : 0;
}

void TUPNP::CleanUp() {
    if (cleanUp_ != nullptr) cleanUp_();
}

}  // namespace sorrel
