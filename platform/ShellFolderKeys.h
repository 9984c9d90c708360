// The Explorer folder keys of the running program's HKEY_CURRENT_USER store, kept the way a desktop
// session keeps them: "Shell Folders" holds the folders in use, "User Shell Folders" the folders asked
// for. A change asked for takes effect at the next login session: RefreshShellFolders copies every
// "User Shell Folders" value into "Shell Folders" when the session (XDG_SESSION_ID, else the audit
// session of /proc/self/sessionid, with the boot id) differs from the one of the last refresh.
// It also fills what a fresh store lacks: "Shell Folders" "Favorites" (~/Favorites), the
// "Logon User Name" and the machine's "ProfilesDirectory" (the folder that holds the home folder).
#pragma once

#include <string>

namespace sorrel {

inline constexpr const char* kExplorerKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
inline constexpr const char* kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
inline constexpr const char* kUserShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
inline constexpr const char* kWindowsNtKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const char* kProfileListKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// The current login session's key; empty never.
std::string LoginSessionKey();

// Returns false when the store could not be written (the values read stay what they were).
bool RefreshShellFolders();

}  // namespace sorrel
