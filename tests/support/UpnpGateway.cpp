/*
 * Builds a UPnP test gateway: it links the client and gateway namespaces with veth pairs, sets
 * their addresses and routes, creates the nftables table and chains that miniupnpd's back end
 * uses, writes miniupnpd's config and starts it in the gateway namespace. It then polls from the
 * client namespace until miniupnpd's HTTP port accepts connections. The steps must run in this
 * order: links before addresses, the default route only once its next hop is on an up link, and
 * the nft chains before miniupnpd. The destructor stops only miniupnpd; the namespaces and
 * temporary folder go with their members.
 */
#include "support/UpnpGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sorrel::test {
namespace {

// True when the address accepts a TCP connection (from the calling thread's namespace).
bool accepts(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    // A blocking connect: a refused or unreachable address gives false, and the socket is closed
    // in both cases.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

}  // namespace

UpnpGatewayLab::UpnpGatewayLab(bool igdV1, bool secureMode) : client_("upnpc"), gateway_("upnpgw") {
    // The veth pairs are made inside the namespaces, so the machine's own network never sees them.
    client_.Ip({"link", "add", "in0", "type", "veth", "peer", "name", "gwin0", "netns", gateway_.name()});
    client_.Ip({"addr", "add", std::string(kClientAddress) + "/24", "dev", "in0"});
    client_.Ip({"link", "set", "in0", "up"});
    // ip accepts the gateway as next hop only once in0 is up with its /24 address, which puts that
    // address on-link.
    client_.Ip({"route", "add", "default", "via", kGatewayAddress});
    gateway_.Ip({"addr", "add", std::string(kGatewayAddress) + "/24", "dev", "gwin0"});
    gateway_.Ip({"link", "set", "gwin0", "up"});
    // Both ends of this pair stay in the gateway namespace, and gwout1 gets no address, so gwout0
    // only gives miniupnpd an external interface.
    gateway_.Ip({"link", "add", "gwout0", "type", "veth", "peer", "name", "gwout1"});
    gateway_.Ip({"addr", "add", "10.213.2.1/24", "dev", "gwout0"});
    gateway_.Ip({"link", "set", "gwout0", "up"});
    gateway_.Ip({"link", "set", "gwout1", "up"});
    // miniupnpd's nftables back end expects its table and chains to exist.
    const fs::path log = dir_ / "miniupnpd.log";
    // The table is added first because each chain below is added to inet filter.
    std::vector<std::vector<std::string>> nft{{"nft", "add", "table", "inet", "filter"}};
    for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"})
        nft.push_back({"nft", "add", "chain", "inet", "filter", chain});
    // Every nft command appends to the miniupnpd log; the first nonzero exit throws with the log
    // so far.
    for (const auto& command : nft)
        if (RunProgram(gateway_.ExecArgv(command), log) != 0)
            throw std::runtime_error("nft set-up failed:\n" + ReadFile(log));

    std::ostringstream conf;
    // Mappings are allowed only for ports 1024-65535 and only to the inside subnet; every other
    // request is denied.
    conf << "ext_ifname=gwout0\nlistening_ip=gwin0\nport=" << kHttpPort
         << "\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=" << (secureMode ? "yes" : "no") << "\n"
         << (igdV1 ? "force_igd_desc_v1=yes\n" : "") << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
         << "allow 1024-65535 " << kInsideSubnet << " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    WriteFile(dir_ / "miniupnpd.conf", conf.str());
    // -o: the outside address is a label only; miniupnpd refuses private ones.
    miniupnpd_ = ChildProcess(gateway_.ExecArgv({"miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").string(),
                                                 "-o", "11.1.1.1", "-P", (dir_ / "miniupnpd.pid").string()}),
                              log);
    // Polling runs inside the client namespace, so success also shows the gateway is reachable
    // over the veth pair; it stops on success, at the 10-second deadline, or when miniupnpd exits,
    // trying every 20 ms.
    bool up = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    client_.RunInside([&] {
        while (!up && std::chrono::steady_clock::now() < deadline && miniupnpd_.Running()) {
            up = accepts(kGatewayAddress, kHttpPort);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The members already built are destroyed as the exception leaves the constructor, so the
    // ChildProcess member still stops miniupnpd.
    if (!up) throw std::runtime_error("miniupnpd did not come up:\n" + ReadFile(log));
}

UpnpGatewayLab::~UpnpGatewayLab() {
    // Members are destroyed after this body, so miniupnpd is already stopped when the namespaces
    // go.
    miniupnpd_.Stop();
}

std::string UpnpGatewayLab::ControlUrl() const {
    return "http://" + std::string(kGatewayAddress) + ":" + std::to_string(kHttpPort) + "/ctl/IPConn";
}

std::string UpnpGatewayLab::Log() const {
    return ReadFile(dir_ / "miniupnpd.log");
}

}  // namespace sorrel::test
