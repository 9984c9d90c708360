// Lumbry's per-user settings, in the registry layer under HKEY_CURRENT_USER
// "Software\Lumbry\Lumbry": the autostart switch ("1" or "0") and the ping program and target host.
// A failed read gives the default; writes report failure and change nothing then.
#pragma once

#include <QString>

namespace lumbry {

struct TLumbryOptions {
    QString pingProgram = "ping";                        // iputils ping, found on PATH unless a path is set
    QString pingHost = "114.114.114.114";                // a public host; tests point it at 127.0.0.1
    QString homePage = "https://sorrel.example/lumbry";  // opened by the about links
    QString programPath;  // written into the autostart entry; the running program if empty
};

// The options, with the values the settings hold in place of the defaults.
TLumbryOptions LoadOptions();

// The setting "autostart" as stored; empty when missing.
QString ReadAutostartSetting();
bool SaveAutostartSetting(const QString& value);

}  // namespace lumbry
