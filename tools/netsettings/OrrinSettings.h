// What the settings tool reads from its settings file, section [Orrin] of Orrin.ini in the user's
// configuration folder (or the file given with --config). Every key is optional.
//
//   Interface          the interface the settings go to; empty: the one that holds the default route
//   ResolverFile       the resolver file the iproute2 way rewrites
//   FirstProbe, SecondProbe, OutsideAddressPage, CheckTimeoutMs   the Internet check
//   HomePage, Mail     the about window's two links
#pragma once

#include <string>

#include "tools/netsettings/ConnectionCheck.h"

namespace orrin {

struct TOrrinSettings {
    std::string Interface;
    std::string ResolverFile = "/etc/resolv.conf";
    TCheckAddresses Check = {"http://www.baidu.com/favicon.ico", "http://www.qq.com/favicon.ico", "", 10000};
    std::string HomePage = "https://orrin.example/";
    std::string Mail = "mailto:orrin@orrin.example";
};

std::string DefaultSettingsFile();
TOrrinSettings ReadOrrinSettings(const std::string& fileName);

// The interface name in force: the setting, else the first interface with a default route.
std::string ResolveInterface(const std::string& setting);

}  // namespace orrin
