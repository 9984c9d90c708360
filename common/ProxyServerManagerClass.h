// TProxyServerManager: which proxy each kind of outgoing connection uses, read from Proxy.ini at every
// call (profiles, and the choice per connection kind), or the browser's proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ProxyUnit.h"
#include "platform/IniFile.h"

namespace sorrel {

// Texts of Proxy.ini.
inline constexpr const char* kProxySetSection = "ProxySet";
inline constexpr const char* kDirectConnection = "直接连接";

// The browser's proxy list, "protocol=host:port" items separated by blanks: here the http_proxy,
// https_proxy, ftp_proxy and all_proxy variables of the environment (either case). Empty when none
// is set.
std::string GetIEProxyString();

// The host and port of the protocol's item ("http" when none is given) in a proxy list; false when
// the list has no such item or its value has no ":". A port that is not a number reads as 0.
bool ParseIEProxy(std::string_view list, std::string_view protocol, std::string& host, uint16_t& port);

// ParseIEProxy over GetIEProxyString.
bool GetIEProxy(std::string_view protocol, std::string& host, uint16_t& port);

class TProxyServerManager {
public:
    // Both programs pass the same file for both. A file the manager's ini objects create is
    // readable by its owner only: it holds proxy passwords.
    TProxyServerManager(const std::string& profileFile, const std::string& choiceFile);

    // Kind 0 server connection (the UDP relay), 1 FTP, 2 HTTP. ptNone means a direct connection;
    // the outputs are written only when a proxy applies.
    TProxyType GetProxy(int32_t kind, std::string& server, uint16_t& port, std::string& userName,
                        std::string& password);

    // The profile names, in file order, without "ProxySet".
    std::vector<std::string> ProfileNames() const;

    // A profile's password lives in the secret store: asked for by profile name when Proxy.ini holds
    // none (an older file may still hold a scrambled one). Unset: no password. Must not block.
    std::function<std::string(const std::string& profile)> StoredPassword;

    // The dialogs edit the file through these.
    TIniFile& ProfileIni() { return profiles_; }
    TIniFile& ChoiceIni() { return choices_; }

    // Source of the browser's proxy list (option 1); tests put their own list here.
    std::function<std::string()> BrowserProxyString = GetIEProxyString;

private:
    TIniFile profiles_;
    TIniFile choices_;
};

}  // namespace sorrel
