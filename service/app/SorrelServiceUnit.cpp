/*
 * Wraps the core object in a service shell that builds it through a factory, frees it, and drives
 * its main-thread work in a loop until a stop is asked. Alongside, it installs and removes the
 * service as a systemd user unit plus a description under the service's registry key. The unit
 * path comes from the environment, and the unit text quotes the program path for ExecStart.
 */
#include "service/app/SorrelServiceUnit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/AtomicFile.h"
#include "platform/Registry.h"

namespace sorrel {

namespace {

constexpr int kExecuteSliceMs = 10;

std::string serviceKey() {
    return std::string("SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
}

}  // namespace

TSorrelService::TSorrelService(TCoreFactory factory) : factory_(std::move(factory)) {
    CreateCore();
}

TSorrelService::~TSorrelService() {
    FreeCore();
}

void TSorrelService::CreateCore() {
    // Calling it again while a core exists does nothing, so ServiceStart after the constructor
    // keeps the same core.
    if (!core_) core_ = factory_();
}

void TSorrelService::FreeCore() {
    core_.reset();
}

void TSorrelService::ServiceExecute(const std::function<bool()>& terminated, int wakeFd, int restMs) {
    // The three conditions are checked before every pass, so a stop raised during a pass takes
    // effect once that pass's wait and work end.
    while (core_ && !core_->StopFlag().load() && !(terminated && terminated())) {
        if (wakeFd < 0)
            core_->ProcessMainThread(kExecuteSliceMs);
        else
            core_->ProcessMainThread(core_->MainLoopWaitMs(restMs), wakeFd);
    }
}

std::string UserUnitFile() {
    std::string base;
    // XDG_CONFIG_HOME counts only when absolute; with HOME=/home/u alone the unit becomes
    // /home/u/.config/systemd/user/SorrelService.service.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        base = std::string(home) + "/.config";
    else
        return "";
    return base + "/systemd/user/" + kServiceName + ".service";
}

std::string UserUnitText(const std::string& programFile) {
    // systemd splits ExecStart at blanks unless the path is quoted; a quote or backslash inside is escaped.
    std::string quoted;
    for (char c : programFile) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return std::string("[Unit]\nDescription=") + kServiceDescription +
           "\n\n[Service]\nType=simple\nExecStart=\"" + quoted + "\"\n\n[Install]\nWantedBy=default.target\n";
}

bool InstallService(const std::string& programFile, std::string& error) {
    const std::string unit = UserUnitFile();
    if (unit.empty()) {
        error = "Cannot find the user's configuration folder (HOME is not set).";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(unit).parent_path(), ec);
    if (const int e = ReplaceFileAtomically(unit, UserUnitText(programFile)); e != 0) {
        error = "Cannot write " + unit + ": " + std::strerror(e);
        return false;
    }
    // The description beside the service's other values; a failure leaves the service without one.
    RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, serviceKey(), KEY_SET_VALUE))
        key.SetValue("Description", REG_SZ, kServiceDescription);
    return true;
}

bool UninstallService(std::string& error) {
    const std::string unit = UserUnitFile();
    // A unit already gone (ENOENT) counts as removed, and without a resolvable unit path nothing
    // is unlinked.
    if (!unit.empty() && ::unlink(unit.c_str()) != 0 && errno != ENOENT) {
        error = "Cannot remove " + unit + ": " + std::strerror(errno);
        return false;
    }
    RegDeleteKey(HKEY_LOCAL_MACHINE, serviceKey());
    return true;
}

}  // namespace sorrel
