// The proxy parameters that every outgoing connection takes, and the event through which a component
// asks its owner which proxy to use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sorrel {

enum TProxyType : int32_t { ptSocket5 = 0, ptHTTP = 1, ptFtp = 2, ptPreconfig = 3, ptNone = 4 };

struct TProxyConnectionInfo {
    uint16_t ProxyPort = 0;
    std::string ProxyServer;
    std::string ProxyPassword;
    std::string ProxyUsername;
    TProxyType ProxyType = ptNone;
    bool BasicAuthentication = false;

    void Clear() { *this = TProxyConnectionInfo{}; }
};

// Connection kinds a proxy is asked for.
enum TProxyConnectionKind : int32_t { pkServer = 0, pkFtp = 1, pkHttp = 2 };

// Given a connection kind, answers the proxy type and fills server, port, user name and password when
// a proxy applies. ptNone, and an unassigned event, mean a direct connection.
using TGetProxyEvent = std::function<TProxyType(int32_t kind, std::string& server, uint16_t& port,
                                                std::string& userName, std::string& password)>;

// Asks the event, treating an unassigned one as "direct".
inline TProxyType AskProxy(const TGetProxyEvent& event, int32_t kind, TProxyConnectionInfo& info) {
    info.Clear();
    if (!event) return ptNone;
    info.ProxyType = event(kind, info.ProxyServer, info.ProxyPort, info.ProxyUsername, info.ProxyPassword);
    if (info.ProxyType == ptNone) info.Clear();
    // A profile with a login logs in, whichever client asks.
    info.BasicAuthentication = !info.ProxyUsername.empty() || !info.ProxyPassword.empty();
    return info.ProxyType;
}

}  // namespace sorrel
