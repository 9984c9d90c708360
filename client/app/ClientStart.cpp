#include "client/app/ClientStart.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "common/XmlDoc.h"

namespace sorrel {
namespace {

// True when the file starts with two bytes other than the given ones; false when it cannot be read
// or is shorter.
bool startsOtherThan(const std::string& path, const char* mark) {
    std::ifstream in(path, std::ios::binary);
    char head[2];
    if (!in.read(head, 2)) return false;
    return head[0] != mark[0] || head[1] != mark[1];
}

bool firstLineIsXml(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return !line.empty() && ParseXmlText(line) != nullptr;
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
    TOldDataFlags flags;
    flags.TaskIndex = firstLineIsXml(dataDir + "/DownTask.lst");
    flags.History = startsOtherThan(dataDir + "/Data/HisData.db", "SQ");
    flags.ShareList = startsOtherThan(dataDir + "/Data/UserData.db", "CF");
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
