#include "client/app/OldDataStart.h"

#include <chrono>
#include <thread>

#include "client/dialogs/LoadDBFrm.h"
#include "platform/DebugLog.h"
#include "platform/ServiceControl.h"

namespace sorrel {
namespace {

// Only the service of the folder being converted: another data folder's keeps running.
bool serviceRuns(const TServiceControl& control, const std::string& serviceProgram) {
    return control.RunningPid() != 0 || ServiceOfDataFolder(serviceProgram, control.DataDir()) != 0 ||
           ServiceOfDataFolder(control.InstalledProgram(), control.DataDir()) != 0;
}

// A service that does not run (installed but stopped, or gone without a word) is stopped already. One
// that runs is asked to stop, and the files are its own until its process has gone.
bool stopService(TServiceControl& control, const std::string& serviceProgram) {
    if (!serviceRuns(control, serviceProgram)) return true;
    if (!StopTransferService(control)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceStopWaitMs);
    while (serviceRuns(control, serviceProgram)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

bool ConvertOldDataAtStart(const TOldDataFlags& flags, const std::string& dataDir,
                           const std::string& serviceProgram) {
    TServiceControlOptions options;
    options.DataDir = dataDir;
    TServiceControl control(options);
    if (!stopService(control, serviceProgram)) {
        OutputDebugString("client: the service did not stop; the previous version's data stays as it is");
        return false;
    }
    OutputDebugString("client: converting the previous version's data");
    TLoadDBForm form(dataDir, [serviceProgram, options] {
        TServiceControl again(options);
        return EnsureTransferServiceRunning(again, serviceProgram);
    });
    form.LoadShareHis = flags.ShareList;
    form.LoadTaskHis = flags.History;
    form.LoadDownHis = flags.TaskIndex;
    form.exec();
    const TConvertReport& report = form.Report();
    OutputDebugString("client: converted " + std::to_string(report.ShareRecords) + " shared files, " +
                      std::to_string(report.DownRecords) + " finished and " +
                      std::to_string(report.DeletedRecords) + " deleted records, " +
                      std::to_string(report.TaskIndexes) + " task indexes; " +
                      std::to_string(report.Refused.size()) + " files left as they were");
    return true;
}

}  // namespace sorrel
