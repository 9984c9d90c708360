/*
 * Reads Lumbry's per-user values from the registry layer and writes the autostart switch back.
 * Each read opens the key afresh with read access. A missing key or value therefore gives an empty
 * text, and LoadOptions keeps the default for any option whose text is empty.
 */
#include "LumbrySettings.h"

#include <string>

#include "platform/Process.h"
#include "platform/Registry.h"

namespace lumbry {
namespace {

constexpr const char* kKey = "Software\\Lumbry\\Lumbry";

QString readText(const char* name) {
    sorrel::RegKey key;
    sorrel::RegValue value;
    if (!key.Open(sorrel::HKEY_CURRENT_USER, kKey, sorrel::KEY_READ) || !key.QueryValue(name, value))
        return {};
    // The stored data is cut at the first NUL, so a terminator kept with the string does not reach
    // the QString. With no NUL, find gives npos and substr keeps every byte.
    std::string text = value.data.substr(0, value.data.find('\0'));
    return QString::fromStdString(text);
}

}  // namespace

TLumbryOptions LoadOptions() {
    TLumbryOptions options;
    if (QString v = readText("PingProgram"); !v.isEmpty()) options.pingProgram = v;
    if (QString v = readText("PingHost"); !v.isEmpty()) options.pingHost = v;
    if (QString v = readText("HomePage"); !v.isEmpty()) options.homePage = v;
    options.programPath = QString::fromStdString(sorrel::ProgramFile());
    return options;
}

QString ReadAutostartSetting() {
    return readText("autostart");
}

bool SaveAutostartSetting(const QString& value) {
    sorrel::RegKey key;
    return key.Create(sorrel::HKEY_CURRENT_USER, kKey, sorrel::KEY_ALL_ACCESS) &&
           key.SetValue("autostart", sorrel::REG_SZ, value.toStdString());
}

}  // namespace lumbry
