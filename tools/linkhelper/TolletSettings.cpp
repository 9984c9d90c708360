/*
 * Reads the link helper's settings from the "Tollet" section of an INI file. It starts from the
 * struct's defaults, so a missing key keeps its default.
 */
#include "tools/linkhelper/TolletSettings.h"

#include "platform/IniFile.h"
#include "platform/ShellFolders.h"

namespace tollet {

namespace {

constexpr const char* kSection = "Tollet";
constexpr std::array<const char*, dmCount> kCommandKeys = {
    "ThunderCommand", "BrowserCommand", "FlashGetCommand", "QqWhirlwindCommand", "MiniThunderCommand"};

}  // namespace

std::string DefaultSettingsFile() {
    return sorrel::XdgConfigHome() + "/sorrel/Tollet.ini";
}

TTolletSettings ReadTolletSettings(const std::string& fileName) {
    TTolletSettings s;
    const sorrel::TIniFile ini(fileName);
    s.ApiBase = ini.ReadString(kSection, "ApiBase", s.ApiBase);
    while (!s.ApiBase.empty() && s.ApiBase.back() == '/')
        s.ApiBase.pop_back();
    s.Token = ini.ReadString(kSection, "Token", s.Token);
    s.Tags[lnUnicom] = ini.ReadString(kSection, "UnicomTag", s.Tags[lnUnicom]);
    s.Tags[lnTelecom] = ini.ReadString(kSection, "TelecomTag", s.Tags[lnTelecom]);
    s.Tags[lnBackup] = ini.ReadString(kSection, "BackupTag", s.Tags[lnBackup]);
    s.HomePage = ini.ReadString(kSection, "HomePage", s.HomePage);
    const int64_t timeout = ini.ReadInteger(kSection, "TimeoutMs", s.TimeoutMs);
    // Values out of range keep the default rather than being clamped: 0 or 700000 leaves TimeoutMs
    // unchanged. The upper bounds are ten minutes and 1 GiB.
    if (timeout > 0 && timeout <= 600000) s.TimeoutMs = static_cast<int>(timeout);
    const int64_t cap = ini.ReadInteger(kSection, "MaxAnswerBytes", static_cast<int64_t>(s.MaxAnswerBytes));
    if (cap > 0 && cap <= (int64_t{1} << 30)) s.MaxAnswerBytes = static_cast<size_t>(cap);
    // Commands are read by position, so the order of kCommandKeys decides which setting fills
    // which entry of Commands.
    for (size_t i = 0; i < kCommandKeys.size(); ++i)
        s.Commands[i] = ini.ReadString(kSection, kCommandKeys[i], s.Commands[i]);
    return s;
}

}  // namespace tollet
