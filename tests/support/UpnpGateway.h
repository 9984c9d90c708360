// A real UPnP gateway for tests: miniupnpd in a network namespace of its own, reached from a second
// namespace (the inside network) over a veth pair; a second veth pair in the gateway's namespace is its
// outside interface, whose address is only a label (nothing is sent to it). The inside network is
// 10.213.1.0/24: client 10.213.1.2, gateway 10.213.1.1, the client's default route through the gateway.
// miniupnpd is started with its own config, pid file and nft tables in the gateway namespace and stopped
// by its pid; both namespaces go with the object.
#pragma once

#include <cstdint>
#include <string>

#include "support/NetNamespace.h"
#include "support/TestServers.h"

namespace sorrel::test {

class UpnpGatewayLab {
public:
    // igdV1: the gateway describes itself as an IGD version 1 device (else version 2). secureMode: a
    // client may map ports only to its own address. Throws std::runtime_error with miniupnpd's log when
    // it does not come up.
    explicit UpnpGatewayLab(bool igdV1 = true, bool secureMode = true);
    ~UpnpGatewayLab();
    UpnpGatewayLab(const UpnpGatewayLab&) = delete;
    UpnpGatewayLab& operator=(const UpnpGatewayLab&) = delete;

    static constexpr const char* kClientAddress = "10.213.1.2";
    static constexpr const char* kGatewayAddress = "10.213.1.1";
    static constexpr const char* kInsideSubnet = "10.213.1.0/24";
    static constexpr uint16_t kHttpPort = 5555;

    const NetNamespace& client() const { return client_; }
    const NetNamespace& gateway() const { return gateway_; }
    std::string ControlUrl() const;
    std::string Log() const;

private:
    TempFolder dir_;
    NetNamespace client_;
    NetNamespace gateway_;
    ChildProcess miniupnpd_;
};

}  // namespace sorrel::test
