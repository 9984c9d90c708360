/*
 * Loads and saves the program's settings. TSystemParam reads its fields from three INI sections,
 * plus three numbers from the registry, when it is built, and writes them all back when it is
 * destroyed. Load and Save each hold fileLock_ for their whole run. On load, numbers out of range
 * for their field fall back to their defaults, the task counts are capped, and an empty download
 * folder is replaced by the default. Whether AutoStopSrv is read with a default and written back
 * depends on the owner.
 */
#include "common/SystemOptionUnit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "common/CommonFunc.h"
#include "common/RegUnit.h"
#include "platform/ShellFolders.h"

namespace sorrel {
namespace {

constexpr const char* kTransport = "TransportSet";
constexpr const char* kNormal = "NormalSet";
constexpr const char* kConfirm = "ConfirmSet";

// A value outside the field's range reads as the default, like one that is not a number.
template <typename T>
T readRanged(const TIniFile& ini, const char* section, const char* key, T def) {
    // The value is compared as a 64-bit number before narrowing, so RPort 70000 falls back to 5100
    // rather than wrapping to 4464.
    const int64_t v = ini.ReadInteger(section, key, def);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return def;
    return static_cast<T>(v);
}

}  // namespace

std::string GetDefaultDownloadDir() {
    return DownloadsDir() + "/";
}

// With exactly one fixed drive, that drive's Downloads folder is used. Otherwise the drive after
// the system drive in the list is chosen, or the one before when the system drive is last, and
// letters are compared case-blind. A system drive missing from the list, or an empty list, gives
// "\". For example, drives C, D, E with system drive 'c' give "D:\Downloads\".
std::string DownloadDirForDrives(const std::vector<char>& fixedDrives, char systemDrive) {
    auto folderOn = [](char drive) { return std::string(1, drive) + ":\\Downloads\\"; };
    if (fixedDrives.size() == 1) return folderOn(fixedDrives[0]);
    const auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    const auto at = std::find_if(fixedDrives.begin(), fixedDrives.end(),
                                 [&](char d) { return upper(d) == upper(systemDrive); });
    if (at == fixedDrives.end()) return "\\";
    return folderOn(at + 1 != fixedDrives.end() ? *(at + 1) : *(at - 1));
}

TSystemParam::TSystemParam(TSettingsOwner owner) : TSystemParam(DataPaths().SysCfgFile, owner) {}

TSystemParam::TSystemParam(std::string settingsFile, TSettingsOwner owner)
    : owner_(owner), settingsFile_(std::move(settingsFile)), ini_(settingsFile_) {
    // The fields hold their loaded values as soon as the object exists, and the destructor calls
    // Save, so even an instance that only reads rewrites the file when it goes away.
    Load();
}

TSystemParam::~TSystemParam() {
    Save();
}

void TSystemParam::Load() {
    std::lock_guard guard(fileLock_);
    loadTransportSet();
    loadNormalSet();
    loadRegistry();
    loadConfirmSet();
}

void TSystemParam::loadTransportSet() {
    const auto& f = ini_;
    // Whatever the file holds, the download count is capped at 5 and the upload count below at 2;
    // a larger stored value is replaced by the cap on the next Save.
    DownTaskNum = std::min<int32_t>(readRanged<int32_t>(f, kTransport, "DownTaskNum", 5), 5);
    UpTaskNum = std::min<int32_t>(readRanged<int32_t>(f, kTransport, "UpTaskNum", 2), 2);
    MaxUpSpeed = readRanged<int32_t>(f, kTransport, "MaxUpSpeed", 0);
    MaxDownSpeed = readRanged<int32_t>(f, kTransport, "MaxDownSpeed", 0);
    MaxDiskCacheSize = readRanged<int32_t>(f, kTransport, "MaxDiskCacheSize", 32);
    DownDirOption = readRanged<int32_t>(f, kTransport, "DownDirOption", 0);
    AutoStartDownTask = f.ReadBool(kTransport, "AutoStartDownTask", false);
    FastCalcHash = f.ReadBool(kTransport, "FastCalcHash", true);
    EnableUPNP = f.ReadBool(kTransport, "EnableUPNP", true);
    std::string dir = f.ReadString(kTransport, "DownDir", "");
    // An empty or missing folder takes the default, which is also written into the INI so that the
    // file names a folder from then on.
    if (dir.empty()) {
        dir = GetDefaultDownloadDir();
        ini_.WriteString(kTransport, "DownDir", dir);
    }
    DownDir = dir;
}

void TSystemParam::loadNormalSet() {
    const auto& f = ini_;
    // AutoStopSrv defaults to on only for the client. The client always writes it back, while any
    // other owner writes it only when the file already had the key, so its Save adds no key that
    // was never there.
    AutoStopSrv = f.ReadBool(kNormal, "AutoStopSrv", owner_ == TSettingsOwner::Client);
    writeAutoStopSrv_ = owner_ == TSettingsOwner::Client || f.ValueExists(kNormal, "AutoStopSrv");
    WatchClipbord = f.ReadBool(kNormal, "WatchClipbord", true);
    // The fallback is whatever RIP already holds when Load runs.
    RIP = f.ReadString(kNormal, "RIP", RIP.Get());
    DispatchHosts = f.ReadString(kNormal, "DispatchHosts", "");
    RPort = readRanged<uint16_t>(f, kNormal, "RPort", 5100);
    DefaultPort = readRanged<uint16_t>(f, kNormal, "DefaultPort", 6661);
    UIDefaultPort = readRanged<uint16_t>(f, kNormal, "UIDefaultPort", 6767);
    Debug = readRanged<int32_t>(f, kNormal, "Debug", 0);
    LiveUpdateType = readRanged<uint8_t>(f, kNormal, "LiveUpdateType", 1);
    WindowStatus = readRanged<int32_t>(f, kNormal, "WindowStatus", 0);
    MultiIPBind = f.ReadBool(kNormal, "MultiIPBind", false);
    CheckFile = f.ReadBool(kNormal, "CheckFile", true);
    AddIERightMenu = f.ReadBool(kNormal, "AddIERightMenu", true);
    MinType = readRanged<int32_t>(f, kNormal, "MinType", 1);
    CloseType = readRanged<int32_t>(f, kNormal, "CloseType", 0);
    ShowFlowWind = f.ReadBool(kNormal, "ShowFlowWind", true);
}

void TSystemParam::loadRegistry() {
    uint32_t v = 0;
    // A failed registry read gives 0 for that field.
    UID = RegReadDWord(HKEY_CURRENT_USER, kProductRegKey, "UID", v) ? v : 0;
    v = 0;
    PID = RegReadDWord(HKEY_CURRENT_USER, kProductRegKey, "PID", v) ? v : 0;
    v = 0;
    UVer = RegReadDWord(HKEY_CURRENT_USER, kProductRegKey, "UVer", v) ? v : 0;
}

void TSystemParam::loadConfirmSet() {
    ExitDownloading = ini_.ReadBool(kConfirm, "ExitDownloading", true);
    ShowBallWhenFinish = ini_.ReadBool(kConfirm, "ShowBallWhenFinish", true);
    PlaySoundWhenFinish = ini_.ReadBool(kConfirm, "PlaySoundWhenFinish", true);
}

void TSystemParam::Save() {
    std::lock_guard guard(fileLock_);
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = fs::path(settingsFile_).parent_path();
    // An error creating the folder is left in ec and not acted on; the writes that follow go ahead
    // regardless.
    if (!folder.empty()) fs::create_directories(folder, ec);
    // A read-only file is made writable again, as the settings must be saved.
    struct stat st {};
    if (::stat(settingsFile_.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0)
        ::chmod(settingsFile_.c_str(), st.st_mode | S_IWUSR);

    // The INI writes run in two batches between BeginUpdate and EndUpdate, with the registry
    // written between them.
    ini_.BeginUpdate();
    ini_.WriteInteger(kTransport, "DownTaskNum", DownTaskNum);
    ini_.WriteInteger(kTransport, "UpTaskNum", UpTaskNum);
    ini_.WriteInteger(kTransport, "MaxUpSpeed", MaxUpSpeed);
    ini_.WriteInteger(kTransport, "MaxDownSpeed", MaxDownSpeed);
    ini_.WriteInteger(kTransport, "MaxDiskCacheSize", MaxDiskCacheSize);
    ini_.WriteBool(kTransport, "AutoStartDownTask", AutoStartDownTask);
    ini_.WriteBool(kTransport, "FastCalcHash", FastCalcHash);
    ini_.WriteBool(kTransport, "EnableUPNP", EnableUPNP);
    ini_.WriteInteger(kTransport, "DownDirOption", DownDirOption);
    ini_.WriteString(kTransport, "DownDir", DownDir);

    if (writeAutoStopSrv_) ini_.WriteBool(kNormal, "AutoStopSrv", AutoStopSrv);
    ini_.WriteBool(kNormal, "WatchClipbord", WatchClipbord);
    ini_.WriteBool(kNormal, "AddIERightMenu", AddIERightMenu);
    ini_.WriteString(kNormal, "RIP", RIP);
    ini_.WriteInteger(kNormal, "RPort", RPort);
    ini_.WriteInteger(kNormal, "DefaultPort", DefaultPort);
    ini_.WriteInteger(kNormal, "UIDefaultPort", UIDefaultPort);
    ini_.WriteInteger(kNormal, "Debug", Debug);
    ini_.WriteInteger(kNormal, "LiveUpdateType", LiveUpdateType);
    ini_.WriteBool(kNormal, "CheckFile", CheckFile);
    ini_.WriteInteger(kNormal, "WindowStatus", WindowStatus);
    ini_.WriteBool(kNormal, "MultiIPBind", MultiIPBind);
    ini_.WriteInteger(kNormal, "MinType", MinType);
    ini_.WriteInteger(kNormal, "CloseType", CloseType);
    ini_.WriteBool(kNormal, "ShowFlowWind", ShowFlowWind);
    ini_.EndUpdate();

    saveRegistry();

    ini_.BeginUpdate();
    ini_.WriteBool(kConfirm, "ExitDownloading", ExitDownloading);
    ini_.WriteBool(kConfirm, "ShowBallWhenFinish", ShowBallWhenFinish);
    ini_.WriteBool(kConfirm, "PlaySoundWhenFinish", PlaySoundWhenFinish);
    ini_.EndUpdate();
}

void TSystemParam::saveRegistry() {
    RegKey key;
    // The key is not created here: only a program that was given an identity has one.
    if (!key.Open(HKEY_CURRENT_USER, kProductRegKey, KEY_SET_VALUE)) return;
    RegWriteDWordValue(key, "UID", UID);
    RegWriteDWordValue(key, "PID", PID);
    RegWriteDWordValue(key, "UVer", UVer);
    // Ver is written from kProductVersionText on each save, while UID, PID and UVer carry back
    // what Load read or what was set since.
    RegWriteStringValue(key, "Ver", kProductVersionText);
}

}  // namespace sorrel
