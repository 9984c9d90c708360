// Which folder is the browser cache: the setting "CacheFolder" (HKEY_CURRENT_USER "Software\Wendle")
// when set, else the first existing cache folder of the user's Firefox profiles or Chromium-family
// browsers below $XDG_CACHE_HOME. Never the root folder or $HOME.
#pragma once

#include <string>

namespace wendle {

// The cache folder into folder, or false with the message to show.
bool GetCacheFolder(std::string& folder, std::string& message);

// The setting alone (empty when missing).
std::string CacheFolderSetting();

}  // namespace wendle
