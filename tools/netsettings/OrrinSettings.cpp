/*
 * Reads the tool's settings from an INI file, and settles which interface the values go to.
 */
#include "tools/netsettings/OrrinSettings.h"

#include "platform/IniFile.h"
#include "platform/NetInterfaces.h"
#include "platform/ShellFolders.h"

namespace orrin {

namespace {
constexpr const char* kSection = "Orrin";
}

std::string DefaultSettingsFile() {
    return sorrel::XdgConfigHome() + "/sorrel/Orrin.ini";
}

TOrrinSettings ReadOrrinSettings(const std::string& fileName) {
    TOrrinSettings s;
    const sorrel::TIniFile ini(fileName);
    // Each key falls back to the default declared in TOrrinSettings, so a missing file or key
    // leaves that default in place.
    s.Interface = ini.ReadString(kSection, "Interface", s.Interface);
    s.ResolverFile = ini.ReadString(kSection, "ResolverFile", s.ResolverFile);
    s.Check.FirstProbe = ini.ReadString(kSection, "FirstProbe", s.Check.FirstProbe);
    s.Check.SecondProbe = ini.ReadString(kSection, "SecondProbe", s.Check.SecondProbe);
    s.Check.OutsideAddressPage = ini.ReadString(kSection, "OutsideAddressPage", s.Check.OutsideAddressPage);
    const int64_t timeout = ini.ReadInteger(kSection, "CheckTimeoutMs", s.Check.TimeoutMs);
    // Only 1 to 600000 ms is accepted; zero, a negative value or a larger one keeps the 10000
    // default.
    if (timeout > 0 && timeout <= 600000) s.Check.TimeoutMs = static_cast<int>(timeout);
    s.HomePage = ini.ReadString(kSection, "HomePage", s.HomePage);
    s.Mail = ini.ReadString(kSection, "Mail", s.Mail);
    return s;
}

std::string ResolveInterface(const std::string& setting) {
    if (!setting.empty()) return setting;
    const std::vector<std::string> routed = sorrel::DefaultRouteInterfaces(sorrel::ReadIPv4RouteTable());
    // When no interface has a default route, the name is empty, and the backend factory turns that
    // into no backend.
    return routed.empty() ? std::string() : routed.front();
}

}  // namespace orrin
