// The user's folders, from the XDG base-directory variables, so tests can move them all into a
// temporary folder. Every result is an absolute path without a trailing slash.
#pragma once

#include <string>

namespace sorrel {

// $HOME, else the password database's home of the running user.
std::string HomeDir();
// $XDG_DATA_HOME when absolute, else ~/.local/share: where the application data lives.
std::string XdgDataHome();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string XdgConfigHome();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string XdgCacheHome();
// $XDG_DOWNLOAD_DIR when absolute, else ~/Downloads.
std::string DownloadsDir();
// $XDG_DOCUMENTS_DIR when absolute, else ~/Documents.
std::string DocumentsDir();
// $XDG_DESKTOP_DIR when absolute, else ~/Desktop.
std::string DesktopDir();
// $TMPDIR when absolute, else /tmp.
std::string TempDir();
// $SORREL_DATA_DIR when set and free of control characters, else empty: the data folder a program
// started for us by the desktop or the service manager must be handed, since it does not inherit it.
std::string DataDirOverride();

}  // namespace sorrel
