#include "common/ProxyServerManagerClass.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <tuple>

#include "common/Encrypt.h"

namespace sorrel {
namespace {

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// "scheme://user:password@host:port/path" (every part but the host optional) gives "host:port".
std::string hostAndPort(std::string_view value) {
    if (const auto scheme = value.find("://"); scheme != std::string_view::npos)
        value.remove_prefix(scheme + 3);
    if (const auto slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
    if (const auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    return std::string(value);
}

std::string environment(const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (v == nullptr || *v == '\0') v = std::getenv(upper);
    return v ? v : "";
}

}  // namespace

std::string GetIEProxyString() {
    std::string list;
    auto add = [&list](const char* protocol, const std::string& value) {
        const std::string address = hostAndPort(value);
        if (address.empty()) return;
        if (!list.empty()) list += ' ';
        list += protocol;
        list += '=';
        list += address;
    };
    const std::string all = environment("all_proxy", "ALL_PROXY");
    const bool allIsSocks = all.rfind("socks", 0) == 0;
    // all_proxy stands in for each protocol without its own variable.
    for (auto [protocol, lower, upper] :
         {std::tuple{"http", "http_proxy", "HTTP_PROXY"}, std::tuple{"https", "https_proxy", "HTTPS_PROXY"},
          std::tuple{"ftp", "ftp_proxy", "FTP_PROXY"}}) {
        const std::string own = environment(lower, upper);
        add(protocol, !own.empty() ? own : (allIsSocks ? std::string() : all));
    }
    if (allIsSocks) add("socks", all);
    return list;
}

bool ParseIEProxy(std::string_view list, std::string_view protocol, std::string& host, uint16_t& port) {
    if (protocol.empty()) protocol = "http";
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t end = std::min(list.find_first_of(" ,", pos), list.size());
        const std::string_view item = list.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || !sameText(item.substr(0, eq), protocol)) continue;
        const std::string_view value = item.substr(eq + 1);
        const size_t colon = value.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view number = value.substr(colon + 1);
        uint16_t parsed = 0;
        const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
        host = std::string(value.substr(0, colon));
        port = error == std::errc() && rest == number.data() + number.size() ? parsed : 0;
        return true;
    }
    return false;
}

bool GetIEProxy(std::string_view protocol, std::string& host, uint16_t& port) {
    return ParseIEProxy(GetIEProxyString(), protocol, host, port);
}

TProxyServerManager::TProxyServerManager(const std::string& profileFile, const std::string& choiceFile)
    : profiles_(profileFile, 0600), choices_(choiceFile, 0600) {}

TProxyType TProxyServerManager::GetProxy(int32_t kind, std::string& server, uint16_t& port,
                                         std::string& userName, std::string& password) {
    const int64_t option = choices_.ReadInteger(kProxySetSection, "Option", 0);
    if (option == 0) return ptNone;
    if (option == 1) {
        std::string host;
        uint16_t hostPort = 0;
        if (!BrowserProxyString || !ParseIEProxy(BrowserProxyString(), "http", host, hostPort)) return ptNone;
        server = host;
        port = hostPort;
        userName.clear();
        password.clear();
        return ptHTTP;
    }
    static constexpr const char* kChoiceKeys[] = {"SorrelServerConn", "FtpConn", "HttpConn"};
    if (kind < 0 || kind > 2) return ptNone;
    const std::string profile = choices_.ReadString(kProxySetSection, kChoiceKeys[kind], kDirectConnection);
    if (profile == kDirectConnection || !profiles_.SectionExists(profile)) return ptNone;
    const int64_t type = profiles_.ReadInteger(profile, "ProxyType", ptSocket5);
    // A type this program does not know would be a guess: connect directly instead.
    if (type < ptSocket5 || type > ptNone) return ptNone;
    const int64_t profilePort = profiles_.ReadInteger(profile, "ProxyPort", 0);
    server = profiles_.ReadString(profile, "ProxyIP", "");
    port = profilePort >= 0 && profilePort <= 65535 ? static_cast<uint16_t>(profilePort) : 0;
    userName = trim(profiles_.ReadString(profile, "UserName", ""));
    password = DecryptPassword(profiles_.ReadString(profile, "Password", ""));
    if (password.empty() && StoredPassword) password = StoredPassword(profile);
    return static_cast<TProxyType>(type);
}

std::vector<std::string> TProxyServerManager::ProfileNames() const {
    std::vector<std::string> names = profiles_.ReadSections();
    std::erase_if(names, [](const std::string& name) { return name == kProxySetSection; });
    return names;
}

}  // namespace sorrel
