// The exported functions and the library's process-wide state: the running flag, the manager with the
// device record and the cached list, and the job list. The state is made at first use and torn down when
// the library is unloaded: the running flag is cleared and every job is stopped and joined before the
// manager goes.
#include <memory>
#include <mutex>
#include <new>

#include "upnp/Jobs.h"
#include "upnp/Upnp.h"
#include "upnp/UpnpThread.h"

namespace sorrel::upnp {
namespace {

// Holds the process-wide state. Jobs is declared after Manager, so it is destroyed first and no
// job thread outlives the manager it uses.
struct TLibrary {
    std::atomic<bool> Running{true};
    std::mutex ManagerLock;
    std::unique_ptr<CUpnpNatManager> Manager;
    TJobList Jobs;

    ~TLibrary() {
        // Clearing the flag first makes every wait of a running job report Abandoned before the
        // jobs are stopped.
        Running = false;
        Jobs.StopAllJobs();
    }

    // The manager is made on first use under the lock. The reference outlives the lock because the
    // pointer is never reset while the library lives.
    CUpnpNatManager& GetManager() {
        std::lock_guard lock(ManagerLock);
        if (!Manager) Manager = std::make_unique<CUpnpNatManager>();
        return *Manager;
    }
};

TLibrary& Library() {
    // A function-local static: it is built on the first call from any thread and destroyed when
    // the library is unloaded.
    static TLibrary library;
    return library;
}

std::string textOf(const char* text) {
    // A null text becomes an empty string, and the std::string copies the caller's bytes before
    // the call returns.
    return text != nullptr ? text : "";
}

}  // namespace
}  // namespace sorrel::upnp

using namespace sorrel::upnp;

#define UPNP_EXPORT extern "C" __attribute__((visibility("default")))

UPNP_EXPORT void UPNP_StartUp(void) {
    // StartUp re-arms the running flag and then stops whatever jobs are listed.
    Library().Running = true;
    Library().Jobs.StopAllJobs();
}

UPNP_EXPORT void UPNP_CleanUp(void) {
    Library().Running = false;
    Library().Jobs.StopAllJobs();
}

UPNP_EXPORT int32_t UPNP_AddNatPortMapping(const UPNP_PORT_MAPPING_ITEM* item, UPNP_JOB_CALLBACK callback,
                                           uint32_t userData) {
    // A null item reports failure (0), the same as a job that could not start.
    if (item == nullptr) return 0;
    try {
        UPNP_MAPPING_ENTRY entry;
        // Exported adds always allow retries on a conflict; a zero external port is resolved later
        // by the job.
        entry.Retry = true;
        entry.InternalPort = item->InternalPort;
        entry.ExternalPort = item->ExternalPort;
        entry.Protocol = ProtocolText(item->Protocol);
        entry.Description = textOf(item->Description);
        entry.RemoteHost = textOf(item->RemoteHost);
        entry.InternalClient = textOf(item->InternalClient);
        entry.Callback = callback;
        entry.UserData = userData;
        TLibrary& library = Library();
        return library.Jobs.StartJob(
                   std::make_unique<CUpnpThread>(library.GetManager(), library.Running, std::move(entry)))
                   ? 1
                   : 0;
    } catch (const std::bad_alloc&) {
        // Running out of memory while copying the texts or making the job thread reports 0.
        return 0;
    }
}

UPNP_EXPORT int32_t UPNP_RemovePortMapping(const UPNP_REMOVE_ITEM* item, UPNP_JOB_CALLBACK callback,
                                           uint32_t userData) {
    if (item == nullptr) return 0;
    try {
        UPNP_REMOVAL_ENTRY entry;
        entry.ExternalPort = item->ExternalPort;
        entry.Protocol = ProtocolText(item->Protocol);
        entry.RemoteHost = textOf(item->RemoteHost);
        entry.Callback = callback;  // kept with the entry, never called
        entry.UserData = userData;
        TLibrary& library = Library();
        // Runs on the caller's thread with a stop token that never fires. Only a 0 result maps to
        // 1, so a nothing-sent 1 also returns 0.
        return RemoveMappingJob(entry, library.GetManager(), TWaitControl{&library.Running, {}}) == 0 ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

UPNP_EXPORT int32_t UPNP_GetAllPortMappingInfo(UPNP_JOB_CALLBACK callback, uint32_t userData) {
    try {
        TLibrary& library = Library();
        return library.Jobs.StartJob(std::make_unique<CUpnpThread>(library.GetManager(), library.Running,
                                                                   TGetAllRecord{callback, userData}))
                   ? 1
                   : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

UPNP_EXPORT int32_t UPNP_GetPortMappingItem(int32_t index, UPNP_PORT_MAPPING_ITEM* item) {
    // The item's texts point into the cached list and go stale when a get-all job replaces it.
    return Library().GetManager().GetMappingItem(index, item) ? 1 : 0;
}

UPNP_EXPORT void UPNP_SetBindAddress(const char* address) {
    if (address != nullptr) Library().GetManager().Nat.SetBindAddress(address);
}

UPNP_EXPORT void UPNP_SetActionTimeout(int32_t milliseconds) {
    // Stored as given, with no range check.
    Library().GetManager().Nat.ActionTimeout = milliseconds;
}

UPNP_EXPORT int32_t UPNP_GetActionTimeout(void) {
    return Library().GetManager().Nat.ActionTimeout;
}

UPNP_EXPORT const char* UPNP_GetDeviceInfo(int32_t kind) {
    return Library().GetManager().Nat.DeviceInfo(kind);
}
