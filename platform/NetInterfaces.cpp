/*
 * Collects IPv4 interface data from getifaddrs and reads the kernel's route table as text.
 * DefaultRouteInterfaces and DefaultGateways both parse that text through parseRoutes, which takes
 * a route table string as argument. That lets callers test them on any text, not only on what
 * ReadIPv4RouteTable returned.
 */
#include "platform/NetInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace sorrel {

std::vector<TNetInterface> ListIPv4Interfaces() {
    std::vector<TNetInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // The guard frees the list on every return path.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        TNetInterface item;
        item.Name = i->ifa_name != nullptr ? i->ifa_name : "";
        item.Up = (i->ifa_flags & IFF_UP) != 0;
        item.Running = (i->ifa_flags & IFF_RUNNING) != 0;
        item.Loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // Address and NetMask stay in network byte order, as sockaddr_in holds them. An interface
        // with several IPv4 addresses yields one item per address.
        item.Address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (i->ifa_netmask != nullptr)
            item.NetMask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        out.push_back(std::move(item));
    }
    return out;
}

std::string ReadIPv4RouteTable() {
    // The thread-self path shows the calling thread's network namespace. When neither file opens,
    // the text is empty.
    std::ifstream in("/proc/thread-self/net/route");
    if (!in) in.open("/proc/net/route");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

struct RouteLine {
    std::string name;
    uint32_t gateway = 0;
    bool defaultUp = false;
};

// The lines after the column titles; lines that cannot be read are skipped.
std::vector<RouteLine> parseRoutes(const std::string& routeTable) {
    std::vector<RouteLine> out;
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        // Only the first eight columns are needed, and lines with fewer are skipped.
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
        unsigned long f = 0;
        try {
            f = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        RouteLine route;
        route.name = name;
        // A default route has destination and mask all zero, and the up flag comes from the
        // hexadecimal flags column.
        route.defaultUp = destination == "00000000" && mask == "00000000" && (f & RTF_UP) != 0;
        try {
            // The kernel prints the gateway as the raw 32-bit value, so it reads back in network order.
            route.gateway = static_cast<uint32_t>(std::stoul(gateway, nullptr, 16));
        } catch (...) {
            route.gateway = 0;
        }
        out.push_back(std::move(route));
    }
    return out;
}

}  // namespace

std::vector<std::string> DefaultRouteInterfaces(const std::string& routeTable) {
    std::vector<std::string> out;
    for (const RouteLine& r : parseRoutes(routeTable))
        if (r.defaultUp) out.push_back(r.name);
    return out;
}

std::vector<uint32_t> DefaultGateways(const std::string& routeTable) {
    std::vector<uint32_t> out;
    for (const RouteLine& r : parseRoutes(routeTable))
        if (r.defaultUp && r.gateway != 0) out.push_back(r.gateway);
    return out;
}

}  // namespace sorrel
