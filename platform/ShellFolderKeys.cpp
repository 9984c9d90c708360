/*
 * Keeps the Explorer shell-folder values in the registry store and fills the machine values the
 * store needs. RefreshShellFolders opens all five keys first, writes defaults only where a value
 * is absent, rewrites the logon user name each time, and copies "User Shell Folders" into "Shell
 * Folders" once per login session, using the key from LoginSessionKey.
 */
#include "platform/ShellFolderKeys.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/Registry.h"
#include "platform/ShellFolders.h"

namespace sorrel {
namespace {

constexpr const char* kSessionValue = "Sorrel Login Session";

std::string firstLine(const char* file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string text(const RegValue& value) {
    // Keeps the data up to the first NUL, so a stored terminator does not spoil comparisons or
    // copies.
    return value.data.substr(0, value.data.find('\0'));
}

std::string userName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    // Without a passwd entry, the numeric user id stands in for the name.
    return std::to_string(getuid());
}

bool setIfMissing(RegKey& key, const char* name, const std::string& value) {
    RegValue existing;
    // An existing value is kept even when it differs from the default.
    if (key.QueryValue(name, existing)) return true;
    return key.SetValue(name, REG_SZ, value);
}

}  // namespace

std::string LoginSessionKey() {
    const char* session = std::getenv("XDG_SESSION_ID");
    std::string id = session != nullptr && session[0] != '\0' ? session : firstLine("/proc/self/sessionid");
    // Example: session "3" gives "3@" followed by the boot id, so the key changes after a reboot
    // even when the session number repeats.
    return id + "@" + firstLine("/proc/sys/kernel/random/boot_id");
}

bool RefreshShellFolders() {
    RegKey explorer, shell, user, nt, profiles;
    if (!explorer.Create(HKEY_CURRENT_USER, kExplorerKey, KEY_ALL_ACCESS) ||
        !shell.Create(HKEY_CURRENT_USER, kShellFoldersKey, KEY_ALL_ACCESS) ||
        !user.Create(HKEY_CURRENT_USER, kUserShellFoldersKey, KEY_ALL_ACCESS) ||
        !nt.Create(HKEY_LOCAL_MACHINE, kWindowsNtKey, KEY_ALL_ACCESS) ||
        !profiles.Create(HKEY_LOCAL_MACHINE, kProfileListKey, KEY_ALL_ACCESS))
        return false;
    std::string home = HomeDir();
    // "/home/ann" gives "/home"; "/ann" and "/" give an empty parent, which is stored as "/".
    std::string parent = home.substr(0, home.rfind('/'));
    // The && chain stops at the first failed write, so later values in it are then left unwritten.
    bool ok = setIfMissing(profiles, "ProfilesDirectory", parent.empty() ? "/" : parent) &&
              setIfMissing(nt, "SystemRoot", "/") && explorer.SetValue("Logon User Name", REG_SZ, userName());

    std::string session = LoginSessionKey();
    RegValue last;
    // The copy runs when no session was recorded or the recorded one differs; a failed copy still
    // leaves ok false while the session is recorded.
    if (!explorer.QueryValue(kSessionValue, last) || text(last) != session) {
        std::vector<std::string> names;
        user.EnumValues(names);
        for (const std::string& name : names) {
            RegValue value;
            if (user.QueryValue(name, value)) ok = shell.SetValue(name, REG_SZ, text(value)) && ok;
        }
        ok = explorer.SetValue(kSessionValue, REG_SZ, session) && ok;
    }
    // Favorites is set even when earlier writes failed.
    return setIfMissing(shell, "Favorites", home + "/Favorites") && ok;
}

}  // namespace sorrel
