#include "client/ui/TransferService.h"

#include <unistd.h>

namespace sorrel {

bool IsTransferServiceRunning(const TServiceControl& control) {
    return control.QueryState() == ssRunning;
}

bool EnsureTransferServiceRunning(TServiceControl& control, const std::string& serviceProgram) {
    if (!FindOwnProcessesOf(serviceProgram).empty()) return true;
    if (control.IsInstalled()) {
        if (control.QueryState() == ssRunning) return true;
        // Our own unit written for another data folder (an earlier start with other settings) is
        // written anew, so the service keeps its data where this client does.
        if (control.InstalledProgram() == serviceProgram && !control.IsInstalledAs(serviceProgram))
            control.Install(serviceProgram);
        return control.Start();
    }
    if (::access(serviceProgram.c_str(), X_OK) != 0) return false;
    return control.Install(serviceProgram) && control.Start();
}

bool StopTransferService(TServiceControl& control) {
    if (!control.IsInstalled()) return true;
    return control.Stop();
}

}  // namespace sorrel
