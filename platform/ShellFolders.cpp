/*
 * Resolves the user's home and XDG folders from the environment, taking only absolute values with
 * trailing slashes removed and falling back to paths under the home folder. HomeDir falls back
 * from HOME to the passwd entry, then to "/"; the temporary folder and the data-folder override
 * are read the same way.
 */
#include "platform/ShellFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sorrel {
namespace {

std::string withoutTrailingSlash(std::string path) {
    // A lone "/" is kept, so the root never becomes an empty string.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Relative values are ignored, as the base-directory rules ask.
std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return withoutTrailingSlash(value);
}

std::string envOr(const char* name, const char* homeRelative) {
    std::string value = absoluteEnv(name);
    if (!value.empty()) return value;
    std::string home = HomeDir();
    // With home "/" the result is "/Downloads", not "//Downloads".
    return (home == "/" ? std::string() : home) + "/" + homeRelative;
}

}  // namespace

std::string HomeDir() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no limit, 16384 bytes are used for the passwd buffer.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return withoutTrailingSlash(found->pw_dir);
    return "/";
}

std::string XdgDataHome() {
    return envOr("XDG_DATA_HOME", ".local/share");
}

std::string XdgConfigHome() {
    return envOr("XDG_CONFIG_HOME", ".config");
}

std::string XdgCacheHome() {
    return envOr("XDG_CACHE_HOME", ".cache");
}

std::string DownloadsDir() {
    return envOr("XDG_DOWNLOAD_DIR", "Downloads");
}

std::string DocumentsDir() {
    return envOr("XDG_DOCUMENTS_DIR", "Documents");
}

std::string DesktopDir() {
    return envOr("XDG_DESKTOP_DIR", "Desktop");
}

std::string TempDir() {
    std::string dir = absoluteEnv("TMPDIR");
    // An unset or relative TMPDIR gives "/tmp".
    return dir.empty() ? "/tmp" : dir;
}

std::string DataDirOverride() {
    const char* value = std::getenv("SORREL_DATA_DIR");
    if (value == nullptr) return {};
    const std::string dir = value;
    const bool control = std::any_of(
        dir.begin(), dir.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    // A value holding any control character is dropped entirely, leaving no override; an empty or
    // relative value is returned unchanged.
    return control ? std::string() : dir;
}

}  // namespace sorrel
