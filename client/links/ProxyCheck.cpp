#include "client/links/ProxyCheck.h"

#include "common/Common.h"

namespace sorrel {

std::string TProxyCheck::DefaultUrl() {
    return "http://" + NetDiskHosts().SiteHost + "/";
}

bool TProxyCheck::Run(const TProxyCheckParams& params) {
    {
        std::lock_guard guard(lock_);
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
        proxy.BasicAuthentication = !params.UserName.empty() || !params.Password.empty();
    }
    // Any answer from the site means the proxy carried the request (a site without that page answers
    // 404 just the same); an HTTP proxy's refusal of the login (407, or 401 from some proxies) does not.
    client_.Head(params.Url);
    const int status = client_.ResponseCode();
    const bool loginRefused = status == 407 || (status == 401 && params.Type == ptHTTP);
    return status > 0 && !loginRefused && !aborted_;
}

void TProxyCheck::Abort() {
    std::lock_guard guard(lock_);
    aborted_ = true;
    client_.Disconnect();
}

}  // namespace sorrel
