/*
 * Checks the five dotted IPv4 values the window applies, and builds the DNS script text and random
 * home addresses. ParseIPv4 feeds MaskPrefix, and both feed FirstInvalidValue, which the window
 * calls before anything changes.
 */
#include "tools/netsettings/NetworkValues.h"

namespace orrin {

std::optional<uint32_t> ParseIPv4(const std::string& text) {
    uint32_t address = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        const size_t start = i;
        uint32_t part = 0;
        // At most three digits are read per part, so "1234.0.0.1" stops after 123 and then fails
        // because the '4' stands where a dot must be.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            part = part * 10 + static_cast<uint32_t>(text[i++] - '0');
        // The i == start test comes first, so text[start] is read only when a digit was found;
        // "01" is refused by the leading-zero test.
        if (i == start || part > 255 || (text[start] == '0' && i - start > 1)) return std::nullopt;
        address = (address << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

std::optional<int> MaskPrefix(const std::string& mask) {
    const std::optional<uint32_t> bits = ParseIPv4(mask);
    if (!bits) return std::nullopt;
    const uint32_t inverted = ~*bits;
    // contiguous when the inverted mask is of the form 0...01...1
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;
    int prefix = 0;
    for (uint32_t m = *bits; m & 0x80000000u; m <<= 1)
        ++prefix;
    return prefix;
}

std::string FirstInvalidValue(const TNetworkValues& values) {
    // Values that each parse can still cut the computer off: they must make a network, a host address
    // inside a subnet with room for it and its gateway, the gateway another host of the same subnet.
    const std::optional<uint32_t> address = ParseIPv4(values.Address);
    const auto usableHost = [](uint32_t a) { return a != 0 && (a >> 24) != 127 && (a >> 28) < 14; };
    if (!address || !usableHost(*address)) return "IP地址";
    const std::optional<int> prefix = MaskPrefix(values.Mask);
    if (!prefix || *prefix < 1 || *prefix > 30) return "子网掩码";
    const uint32_t mask = ~uint32_t(0) << (32 - *prefix);
    const auto hostInSubnet = [&](uint32_t a) {
        const uint32_t host = a & ~mask;
        return (a & mask) == (*address & mask) && host != 0 && host != ~mask;
    };
    if (!hostInSubnet(*address)) return "IP地址";
    const std::optional<uint32_t> gateway = ParseIPv4(values.Gateway);
    if (!gateway || *gateway == *address || !hostInSubnet(*gateway)) return "默认网关";
    // The DNS servers only need to parse; they may lie outside the subnet.
    if (!ParseIPv4(values.PreferredDns)) return "首选 DNS";
    if (!ParseIPv4(values.AlternateDns)) return "备用 DNS";
    return {};
}

std::string DnsScriptText(const std::string& preferredDns, const std::string& alternateDns) {
    return "Const STR_NEWDNS1 = \"" + preferredDns + "\"\r\nConst STR_NEWDNS2 = \"" + alternateDns +
           "\"\r\n"
           "\r\nSet fs=CreateObject(\"Scripting.FileSystemObject\")"
           "\r\nstrWinMgmt=\"winmgmts:{impersonationLevel=impersonate}\""
           "\r\nSet objNICs = GetObject( strWinMgmt ).InstancesOf(\"Win32_NetworkAdapterConfiguration\")"
           "\r\nFor Each objNIC In objNICs"
           "\r\nIf objNIC.IPEnabled Then"
           "\r\nobjNIC.SetDNSServerSearchOrder Array(STR_NEWDNS1,STR_NEWDNS2)"
           "\r\nEnd If"
           "\r\nNext";
}

TRandomAddress RandomHomeAddress(int network, std::mt19937& random) {
    std::uniform_int_distribution<int> host(2, 254);
    const std::string prefix = "192.168." + std::to_string(network) + ".";
    return {prefix + std::to_string(host(random)), prefix + "1"};
}

}  // namespace orrin
