/*
 * Searches for the gateway and reads what its trusted answer points to. DiscoverGateway sends
 * rounds of SSDP searches, built by SearchTarget and SearchDatagram and sent through
 * SendSearchDatagram, and keeps the first datagram it accepts. ParseSearchAnswer takes the service
 * type and LOCATION from that datagram, ReadDeviceDescription fetches the description through
 * HttpExchange, and ParseDeviceDescription fills in the names, URLBase and control URL. One
 * TDeviceTexts value carries the texts through these steps and reaches Publish only after the host
 * checks pass.
 */
#include "upnp/Discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/NetGuard.h"
#include "platform/NetInterfaces.h"
#include "platform/Tick.h"
#include "platform/UniqueFd.h"
#include "upnp/HttpExchange.h"
#include "upnp/UpnpText.h"

namespace sorrel::upnp {
namespace {

constexpr const char* kSearchPrefix = "urn:schemas-upnp-org:";
// One search answer must fit here; recvfrom cuts a longer UDP datagram to this size.
constexpr size_t kDatagramBuffer = 10240;

struct SearchPair {
    const char* name;
    const char* kind;
    int version;
};
// The version-1 targets first, as ever; many gateways (miniupnpd among them) describe themselves as
// version 2 and answer only its targets.
constexpr SearchPair kPairs[kSearchPairs] = {{"WANPPPConnection", "service", 1},
                                             {"WANIPConnection", "service", 1},
                                             {"InternetGatewayDevice", "device", 1},
                                             {"WANIPConnection", "service", 2},
                                             {"InternetGatewayDevice", "device", 2}};

// The address comes out in network byte order, as sin_addr.s_addr holds it, so results compare
// directly with a datagram's sender; any other text fails, a host name included.
bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    address = a.s_addr;
    return true;
}

// The host of a URL as an address; false when it is not a dotted IPv4 address.
bool urlHostAddress(const std::string& url, uint32_t& address) {
    std::string path, authority;
    uint16_t port = 0;
    return parseAddress(SplitUrl(url, path, authority, port), address);
}

// Looks only between the exact serviceType element and the next </service>, so the controlURL
// found belongs to that service and not to one described after it.
std::string controlUrlOf(std::string_view description, const std::string& serviceType) {
    const std::string marker = "<serviceType>" + serviceType + "</serviceType>";
    const size_t at = description.find(marker);
    if (at == std::string_view::npos) return {};
    const std::string_view after = description.substr(at + marker.size());
    const size_t end = after.find("</service>");
    if (end == std::string_view::npos) return {};
    return GetElementText("controlURL", after.substr(0, end));
}

}  // namespace

// pair indexes kPairs directly and must be 0 to kSearchPairs - 1; for example 3 gives
// "urn:schemas-upnp-org:service:WANIPConnection:2".
std::string SearchTarget(int pair) {
    return FormatString("%s%s:%s:%d", kSearchPrefix, kPairs[pair].kind, kPairs[pair].name,
                        kPairs[pair].version);
}

std::string SearchDatagram(const std::string& target) {
    return FormatString(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: %d\r\nST: "
        "%s\r\n\r\n",
        6, target.c_str());
}

bool GetGatewayAddress(uint32_t& address) {
    address = 0;
    const std::string table = ReadIPv4RouteTable();
    if (table.empty()) return false;
    const std::vector<uint32_t> gateways = DefaultGateways(table);
    if (!gateways.empty()) address = gateways.front();
    return true;
}

ssize_t SendSearchDatagram(int fd, uint32_t address, uint16_t port, const std::string& text) {
    if (!DestinationAllowed(address)) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    return ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
}

bool ParseSearchAnswer(std::string datagram, TDeviceTexts& texts) {
    if (datagram.size() > 27 && IsChunkedAnswer(datagram)) DecodeChunkedBody(datagram);
    std::string headers;
    if (!CheckStatusLine(datagram, &headers)) return false;
    // Targets are tried in search order and matched as text anywhere in the headers, so when an
    // answer names several, the earliest in kPairs wins.
    for (int pair = 0; pair < kSearchPairs; ++pair) {
        const std::string target = SearchTarget(pair);
        if (headers.find(target) == std::string::npos) continue;
        CToken<std::string> lines(headers, "\r\n");
        std::string line;
        while (lines.Next(line)) {
            // The name is compared upper-cased, so "Location:" matches too; the value is the rest
            // of the line with blanks trimmed.
            if (UpperText(line.substr(0, 9)) != "LOCATION:") continue;
            texts.ServiceType = target;
            texts.Location = TrimText(line.substr(9), " \t\r\n");
            return true;
        }
    }
    return false;
}

bool ParseDeviceDescription(std::string_view description, const std::string& authority, TDeviceTexts& texts) {
    texts.FriendlyName = XmlUnescape(GetElementText("friendlyName", description));
    texts.ModelName = XmlUnescape(GetElementText("modelName", description));
    texts.URLBase = XmlUnescape(GetElementText("URLBase", description));
    // Without a URLBase the description's own authority is the base; the slash is added only when
    // missing, so the joining below always finds one.
    if (texts.URLBase.empty()) texts.URLBase = "http://" + authority + "/";
    if (texts.URLBase.back() != '/') texts.URLBase += '/';

    std::string control = controlUrlOf(description, texts.ServiceType);
    // A gateway may answer a search for a connection service it does not describe (miniupnpd answers
    // the PPP search and describes only the IP service), or only the device search: then its first
    // described connection service is used.
    if (control.empty()) {
        // Only the service entries are tried (indexes 0, 1 and 3: PPP 1, IP 1, IP 2), in that
        // order, stopping at the first one the description has.
        for (int pair = 0; pair < kSearchPairs && control.empty(); ++pair) {
            if (std::string_view(kPairs[pair].kind) != "service") continue;
            control = controlUrlOf(description, SearchTarget(pair));
            if (!control.empty()) texts.ServiceType = SearchTarget(pair);
        }
    }
    control = XmlUnescape(control);
    if (!control.empty() && control.find("://") == std::string::npos)
        control = texts.URLBase + (control[0] == '/' ? control.substr(1) : control);
    texts.ControlURL = control;
    return !texts.ControlURL.empty();
}

bool ReadDeviceDescription(CUpnpNat& nat, TDeviceTexts& texts, const TWaitControl& wait) {
    if (texts.Location.empty()) return false;
    std::string path, authority;
    uint16_t port = 0;
    const std::string host = SplitUrl(texts.Location, path, authority, port);
    if (host.empty()) return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHOST: " + authority +
                                "\r\nACCEPT-LANGUAGE: en\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (HttpExchange(nat, host, port, request, answer, wait) != 0) return false;
    std::string description;
    // Its result is not needed, because HttpExchange returns 0 only for a 2xx answer; it is called
    // for the text after the status line, in which the element searches run.
    CheckStatusLine(answer, &description);
    return ParseDeviceDescription(description, authority, texts);
}

bool DiscoverGateway(CUpnpNat& nat, const TWaitControl& wait, const TDiscoveryOptions& options) {
    TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) return false;
    const std::string bindAddress = nat.BindAddress();
    if (!bindAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (!parseAddress(bindAddress, local.sin_addr.s_addr) ||
            ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return false;
        // A multicast search leaves through the bound address's interface.
        ::setsockopt(socket.Get(), IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
    }
    uint32_t target = 0;
    if (options.Target) {
        target = *options.Target;
    } else if (!GetGatewayAddress(target) || target == 0) {
        target = kSsdpMulticast;
    }
    const bool unicast = target != kSsdpMulticast;
    if (!DestinationAllowed(target)) return false;  // nothing could answer

    std::string datagram(kDatagramBuffer, '\0');
    sockaddr_in from{};
    const uint32_t start = GetTickCount();
    uint32_t nextRound = 0;
    bool received = false;
    // Rounds start at 0 and every RoundMs after. With the defaults of 3000 and 15000, searches go
    // out at 0, 3, 6, 9 and 12 seconds, each round sending all five targets, and the loop ends at
    // 15 seconds without an answer.
    while (!received) {
        if (wait.Abandoned()) return false;
        const uint32_t elapsed = GetTickCount() - start;
        if (elapsed >= options.WindowMs) break;
        if (elapsed >= nextRound) {
            for (int pair = 0; pair < kSearchPairs; ++pair)
                SendSearchDatagram(socket.Get(), target, options.SsdpPort,
                                   SearchDatagram(SearchTarget(pair)));
            nextRound += options.RoundMs;
        }
        // Waits until the next round or the window's end, whichever comes first. At 4100 ms
        // elapsed with the next round at 6000, it waits 1900 ms; when that time has passed, the
        // wait is 0 and the loop goes on to send.
        const uint32_t until = std::min(nextRound, options.WindowMs);
        const int ready = WaitSocket(socket.Get(), POLLIN, until > elapsed ? until - elapsed : 0, wait);
        if (ready < 0) return false;
        if (ready == 0) continue;
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(socket.Get(), datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        if (unicast && from.sin_addr.s_addr != target) continue;  // not the gateway we asked
        // Cuts the zero filling so the parser sees only the bytes received; `from` keeps this
        // sender for the LOCATION check below.
        datagram.resize(static_cast<size_t>(n));
        received = true;
    }
    socket.Reset();
    if (!received) return false;

    TDeviceTexts texts;
    if (!ParseSearchAnswer(datagram, texts) || HasSpaceOrControl(texts.Location)) return false;
    uint32_t locationHost = 0;
    if (!urlHostAddress(texts.Location, locationHost) || locationHost != from.sin_addr.s_addr) return false;
    if (!ReadDeviceDescription(nat, texts, wait)) return false;
    uint32_t controlHost = 0;
    if (HasSpaceOrControl(texts.URLBase) || HasSpaceOrControl(texts.ControlURL) ||
        !urlHostAddress(texts.ControlURL, controlHost) || controlHost != locationHost)
        return false;
    nat.Publish(std::move(texts));
    return true;
}

}  // namespace sorrel::upnp
