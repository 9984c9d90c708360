// The settings of a program: Syscfg.ini in the data folder and a few values under the product's
// registry key. Loaded at creation, kept in fields that the program reads and assigns directly, and
// written back whole on Save and at destruction. Client and service save the same file; each write
// changes only the keys written, so the other program's own keys survive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/IniFile.h"

namespace sorrel {

inline constexpr const char* kProductRegKey = "SoftWare\\Sorrel";
inline constexpr const char* kProductVersionText = "2.1.11.121";

// A text field that one thread may reload while others read it.
class TLockedString {
public:
    TLockedString() = default;
    TLockedString(const TLockedString&) = delete;
    TLockedString& operator=(const TLockedString&) = delete;
    std::string Get() const {
        std::lock_guard<std::mutex> lock(lock_);
        return value_;
    }
    void Set(std::string value) {
        std::lock_guard<std::mutex> lock(lock_);
        value_ = std::move(value);
    }
    operator std::string() const { return Get(); }
    TLockedString& operator=(std::string value) {
        Set(std::move(value));
        return *this;
    }

private:
    mutable std::mutex lock_;
    std::string value_;
};

// Which program holds the settings: the two differ in one default (AutoStopSrv).
enum class TSettingsOwner { Service, Client };

// The default download folder: the user's download folder with a trailing "/".
std::string GetDefaultDownloadDir();
// The drive rule of a machine with drive letters: with one fixed drive that drive, else the fixed drive
// after the system drive (the one before it when the system drive is last); "X:\Downloads\". A lone
// backslash when there is no fixed drive or the system drive is not among them.
std::string DownloadDirForDrives(const std::vector<char>& fixedDrives, char systemDrive);

class TSystemParam {
public:
    // Opens the settings file (it need not exist) and loads it.
    explicit TSystemParam(TSettingsOwner owner = TSettingsOwner::Service);
    TSystemParam(std::string settingsFile, TSettingsOwner owner);
    // Saves.
    ~TSystemParam();
    TSystemParam(const TSystemParam&) = delete;
    TSystemParam& operator=(const TSystemParam&) = delete;

    // Reads every key; a missing key or one that is not a number takes its default, except RIP, which
    // then keeps the value in memory. An empty DownDir becomes the default folder and is written at once.
    // Load and Save may run on several threads at once; they take turns.
    void Load();
    // Writes every key, whatever its value, and the registry values when the product key exists.
    void Save();

    // The client's own members (defined in client/channel/SystemOptionUnitClient.cpp, so only the client has
    // them): the two browser context-menu entries (ignoring every error), the options dialog's two
    // setters and the clipboard monitor's test.
    void AddBrowserMenu();
    void RemoveBrowserMenu();
    // Stores the value, then adds or removes the browser menu entries as it says.
    void SetAddIERightMenu(bool value);
    // Stores the folder with a trailing "/" added when it has none.
    void SetDownDir(const std::string& folder);
    // A download address whose last path segment's extension (dot included) occurs, with case, in the
    // monitored extension list.
    static bool IsMonitoredUrl(const std::string& text);

    const std::string& SettingsFile() const { return settingsFile_; }

    // TransportSet
    std::atomic<int32_t> DownTaskNum{5};
    std::atomic<int32_t> UpTaskNum{2};
    std::atomic<int32_t> MaxUpSpeed{0};
    std::atomic<int32_t> MaxDownSpeed{0};
    std::atomic<int32_t> MaxDiskCacheSize{32};
    std::atomic<int32_t> DownDirOption{0};
    TLockedString DownDir;
    std::atomic<bool> AutoStartDownTask{false};
    std::atomic<bool> FastCalcHash{true};
    std::atomic<bool> EnableUPNP{true};
    // NormalSet
    std::atomic<bool> AutoStopSrv{false};
    std::atomic<bool> WatchClipbord{true};
    TLockedString RIP;
    // Host names of the dispatch service, separated by commas; empty means no DNS look-up. A
    // deployment value: read, never written.
    TLockedString DispatchHosts;
    std::atomic<uint16_t> RPort{5100};
    std::atomic<uint16_t> DefaultPort{6661};
    std::atomic<uint16_t> UIDefaultPort{6767};
    std::atomic<int32_t> Debug{0};
    std::atomic<uint8_t> LiveUpdateType{1};
    std::atomic<int32_t> WindowStatus{0};
    std::atomic<bool> MultiIPBind{false};
    std::atomic<bool> CheckFile{true};
    std::atomic<bool> AddIERightMenu{true};
    std::atomic<int32_t> MinType{1};
    std::atomic<int32_t> CloseType{0};
    std::atomic<bool> ShowFlowWind{true};
    // ConfirmSet
    std::atomic<bool> ExitDownloading{true};
    std::atomic<bool> ShowBallWhenFinish{true};
    std::atomic<bool> PlaySoundWhenFinish{true};
    // Registry values under the product key
    std::atomic<uint32_t> UID{0};
    std::atomic<uint32_t> PID{0};
    std::atomic<uint32_t> UVer{0};

private:
    void loadTransportSet();
    void loadNormalSet();
    void loadRegistry();
    void loadConfirmSet();
    void saveRegistry();

    TSettingsOwner owner_;
    // The key belongs to the client, whose default differs: the service writes it back only when the
    // file holds it, so a fresh folder does not fix the service's default in it before the client reads.
    bool writeAutoStopSrv_ = true;
    std::string settingsFile_;
    // Load and Save run on several threads of the service (main, keep-alive, UDP work threads): one at
    // a time, as the ini object collects a save's writes before it applies them.
    std::mutex fileLock_;
    TIniFile ini_;
};

}  // namespace sorrel
