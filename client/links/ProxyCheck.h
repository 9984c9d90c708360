// The proxy dialog's test of a profile: a HEAD request for a page through the proxy; any answer from
// the site (a 404 too) means the proxy works, and an HTTP proxy's 407 (or 401) that it refused the
// login. The password goes to the proxy only (SOCKS5 or Basic authentication to an HTTP proxy), never
// to the page's server and never to a log.
//
// Threads: Run blocks (a connection time-out of 3 s, answers within 10 s): call it on a worker. Abort
// may be called from any thread; a Run that has been aborted ends at once and fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/HTTPClient.h"
#include "common/ProxyUnit.h"

namespace sorrel {

struct TProxyCheckParams {
    TProxyType Type = ptSocket5;
    std::string Server;
    uint16_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string Url;  // the page asked for
};

class TProxyCheck {
public:
    static constexpr uint32_t kConnectTimeoutMs = 3000;
    static constexpr uint32_t kAnswerTimeoutMs = 10000;

    // The net-disk web site's root page, where the test goes.
    static std::string DefaultUrl();

    bool Run(const TProxyCheckParams& params);
    void Abort();

private:
    std::mutex lock_;
    THTTPClient client_;
    std::atomic<bool> aborted_{false};
};

}  // namespace sorrel
