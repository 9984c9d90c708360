/*
 * Tests a proxy by sending one HEAD request through it with fixed connect and answer timeouts.
 * Abort may come from another thread: it sets the flag and disconnects the client, so a running
 * Run returns false. The settings are written under the lock so they don't interleave with Abort.
 */
#include "client/ProxyCheck.h"

#include "common/Common.h"

namespace sorrel {

std::string TProxyCheck::DefaultUrl() {
    return "http://" + NetDiskHosts().SiteHost + "/";
}

bool TProxyCheck::Run(const TProxyCheckParams& params) {
    {
        std::lock_guard guard(lock_);
        // A check aborted before it starts never connects.
        if (aborted_) return false;
        client_.ConnectTimeout = kConnectTimeoutMs;
        client_.SendTimeOut = kAnswerTimeoutMs;
        client_.RecvTimeOut = kAnswerTimeoutMs;
        TProxyConnectionInfo& proxy = client_.ProxyParams;
        proxy.Clear();
        proxy.ProxyType = params.Type;
        proxy.ProxyServer = params.Server;
        proxy.ProxyPort = params.Port;
        proxy.ProxyUsername = params.UserName;
        proxy.ProxyPassword = params.Password;
        // Basic authentication is on when either a user name or a password is given.
        proxy.BasicAuthentication = !params.UserName.empty() || !params.Password.empty();
    }
    const bool ok = client_.Head(params.Url);
    return ok && !aborted_;
}

void TProxyCheck::Abort() {
    std::lock_guard guard(lock_);
    aborted_ = true;
    client_.Disconnect();
}

}  // namespace sorrel
