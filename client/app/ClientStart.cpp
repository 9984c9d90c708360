/*
 * Start-up decisions made from the arguments and the environment alone: switch detection, whether
 * a link is forwarded, and the service program's path.
 */
#include "client/app/ClientStart.h"

#include <algorithm>
#include <cstdlib>

namespace sorrel {
bool HasSwitch(const std::vector<std::string>& args, char letter) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return std::any_of(args.begin(), args.end(), [lower](const std::string& a) {
        // Only two-character arguments count, so "-xy" never matches, and "/D" matches 'd'.
        return a.size() == 2 && (a[0] == '-' || a[0] == '/') &&
               std::tolower(static_cast<unsigned char>(a[1])) == lower;
    });
}

bool IsForwardableLink(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    // A shorter first argument gives a shorter head, which never equals the nine-character prefix.
    std::string head = args.front().substr(0, 9);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head == "sorrel://";
}

std::string ServiceProgramPath(const std::string& clientProgram) {
    const char* set = std::getenv("SORREL_SERVICE_PROGRAM");
    // A relative environment value is ignored. A client path without a slash gives "./SorrelSrv".
    if (set != nullptr && set[0] == '/') return set;
    const size_t slash = clientProgram.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : clientProgram.substr(0, slash);
    return folder + "/" + kServiceProgramName;
}

}  // namespace sorrel
