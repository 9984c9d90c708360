#include "client/ui/TransferService.h"

#include <unistd.h>

#include "common/CommonFunc.h"
#include "platform/Process.h"

namespace sorrel {

TServiceControlOptions OwnServiceOptions() {
    TServiceControlOptions options;
    options.DataDir = DataPaths().DataDir;
    return options;
}

bool IsTransferServiceRunning(const TServiceControl& control) {
    return control.QueryState() == ssRunning;
}

bool EnsureTransferServiceRunning(TServiceControl& control, const std::string& serviceProgram) {
    // The service of the client's data folder, even one started by hand; another folder's is not ours.
    if (ServiceOfDataFolder(serviceProgram, control.DataDir()) != 0) return true;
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

bool OwnServiceHoldsPort(const std::string& serviceProgram, const std::string& dataDir, uint16_t port) {
    return ProcessHoldsUdpPort(ServiceOfDataFolder(serviceProgram, dataDir), port);
}

}  // namespace sorrel
