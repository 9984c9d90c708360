#include "client/app/ClientStart.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "client/OldDataFiles.h"
#include "common/DownIndexFile.h"

namespace sorrel {
namespace {

// An old file counts unless a finished conversion already left it as it is now.
bool offered(const TOldDataPaths& paths, const std::string& path) {
    return !IsLeftAlone(paths.LeftAloneList, path);
}

// A file that cannot be read or is shorter than the two bytes of a signature is no old data.
bool holdsTwoBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[2];
    return static_cast<bool>(in.read(head, 2));
}

}  // namespace

bool HasSwitch(const std::vector<std::string>& args, char letter) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return std::any_of(args.begin(), args.end(), [lower](const std::string& a) {
        return a.size() == 2 && (a[0] == '-' || a[0] == '/') &&
               std::tolower(static_cast<unsigned char>(a[1])) == lower;
    });
}

TOldDataFlags DetectOldData(const std::string& dataDir) {
    const TOldDataPaths paths(dataDir);
    TOldDataFlags flags;
    const std::vector<std::string> tasks = ReadTaskListFile(paths.TaskList);
    flags.TaskIndex = !tasks.empty() && IsXMLFile(tasks.front()) && offered(paths, tasks.front());
    flags.History =
        holdsTwoBytes(paths.History) && !HasSQLiteSignature(paths.History) && offered(paths, paths.History);
    flags.ShareList = holdsTwoBytes(paths.ShareList) && !HasShareListSignature(paths.ShareList) &&
                      offered(paths, paths.ShareList);
    return flags;
}

bool IsForwardableLink(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    std::string head = args.front().substr(0, 9);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head == "sorrel://";
}

std::string ServiceProgramPath(const std::string& clientProgram) {
    const char* set = std::getenv("SORREL_SERVICE_PROGRAM");
    if (set != nullptr && set[0] == '/') return set;
    const size_t slash = clientProgram.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : clientProgram.substr(0, slash);
    return folder + "/" + kServiceProgramName;
}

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
