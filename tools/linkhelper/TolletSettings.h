// What the link helper reads from its settings file, section [Tollet] of Tollet.ini in the user's
// configuration folder (or the file given with --config). Every key is optional.
//
//   ApiBase        the web service's address, "http://host[:port]"
//   Token          the token the web service expects from this tool (never written to any log)
//   UnicomTag, TelecomTag, BackupTag   the texts that name each network line in a download host
//   HomePage       the author's homepage
//   TimeoutMs, MaxAnswerBytes          limits of one request
//   ThunderCommand, BrowserCommand, FlashGetCommand, QqWhirlwindCommand, MiniThunderCommand
//                  the download managers as command lines ("%u" stands for the address); empty means
//                  the manager is not installed
#pragma once

#include <array>
#include <string>

#include "tools/linkhelper/LinkAnalysis.h"

namespace tollet {

// The download managers in the order of the drop-down list.
enum TDownloadManager { dmThunder = 0, dmBrowser, dmFlashGet, dmQqWhirlwind, dmMiniThunder, dmCount };

struct TTolletSettings {
    std::string ApiBase = "http://127.0.0.1:6780";
    std::string Token = "5F2A9C01D7E34B8FA6C0E1D2B3A49587";
    TLineTags Tags = {"unicom.", "telecom.", "backup."};
    std::string HomePage = "https://tollet.example/";
    int TimeoutMs = 15000;
    size_t MaxAnswerBytes = 1 << 20;
    std::array<std::string, dmCount> Commands = {"", "xdg-open %u", "", "", ""};
};

// The default settings file: $XDG_CONFIG_HOME/sorrel/Tollet.ini.
std::string DefaultSettingsFile();
// Reads the file over the defaults; a missing file or key keeps the default.
TTolletSettings ReadTolletSettings(const std::string& fileName);

}  // namespace tollet
