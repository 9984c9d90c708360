/*
 * Checks the IPv4 helpers. They convert between dotted text and 32-bit addresses held in network
 * byte order, sort addresses into unusable, private and public, and pick a machine's public and
 * private address from a list. They also take a net mask from an interface list and resolve host
 * names. The ip helper parses each fixture and records a bad one as a failure at its source, so a
 * typo is not mistaken for a wrong result further on.
 */
#include "common/NetUtilsEx.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

uint32_t ip(const char* text) {
    const auto v = TextToIp(text);
    EXPECT_TRUE(v.has_value()) << text;
    // value_or(0) lets the test go on after a parse failure, which the EXPECT above has already
    // recorded.
    return v.value_or(0);
}

unsigned octet0(uint32_t address) {
    return address & 0xFF;
}

TEST(NetUtilsEx, DottedText) {
    EXPECT_EQ(IpToText(ip("10.1.2.3")), "10.1.2.3");
    // The wildcard form keeps the first two octets and puts stars in place of the last two.
    EXPECT_EQ(IpToWildcardText(ip("10.1.2.3")), "10.1.*.*");
    // Network byte order: the first octet is the lowest byte.
    EXPECT_EQ(ip("1.2.3.4"), 0x04030201u);
    EXPECT_EQ(TextToIp("255.255.255.255"), 0xFFFFFFFFu);
    // Only exactly four decimal octets from 0 to 255, with nothing before or after, are accepted;
    // names, IPv6, short forms and padded text give no value.
    for (const char* bad : {"localhost", "", "1.2.3", "1.2.3.256", " 1.2.3.4", "1.2.3.4x", "::1"})
        EXPECT_FALSE(TextToIp(bad).has_value()) << bad;
}

TEST(NetUtilsEx, ClassifiesAddresses) {
    const std::pair<const char*, int32_t> cases[] = {
        {"0.0.0.0", -1},   {"255.255.255.255", -1}, {"127.0.0.1", -1},  {"169.254.1.1", -1},
        {"127.0.0.2", 1},  {"10.0.0.1", 0},         {"172.16.0.1", 0},  {"172.31.255.255", 0},
        {"172.32.0.1", 1}, {"172.15.0.1", 1},       {"192.168.0.1", 0}, {"192.169.0.1", 1},
        {"58.1.2.3", 1},   {"11.0.0.1", 1},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(ClassifyIp(ip(text)), kind) << text;
}

TEST(NetUtilsEx, PicksPublicAndPrivateAddresses) {
    struct Case {
        std::vector<const char*> addresses;
        const char* publicIp;
        const char* privateIp;
        bool noPublic;
    };
    const Case cases[] = {
        {{"192.168.1.5", "10.0.0.7"}, "192.168.1.5", "192.168.1.5", true},
        {{"58.1.2.3"}, "58.1.2.3", "58.1.2.3", false},
        {{"192.168.1.5", "58.1.2.3"}, "58.1.2.3", "192.168.1.5", false},
        {{"58.1.2.3", "192.168.1.5", "61.0.0.9"}, "61.0.0.9", "192.168.1.5", false},
        {{"169.254.3.3", "0.0.0.0", "10.0.0.7"}, "10.0.0.7", "10.0.0.7", true},
        {{}, "9.9.9.9", "8.8.8.8", true},  // nothing found: the outputs keep their values
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> list;
        for (const char* a : c.addresses)
            list.push_back(ip(a));
        // Sentinel starting values let the empty case show that the outputs are left alone.
        uint32_t pub = ip("9.9.9.9"), priv = ip("8.8.8.8");
        bool noPublic = false;
        PickLocalIpAddresses(list, pub, priv, noPublic);
        EXPECT_EQ(IpToText(pub), c.publicIp);
        EXPECT_EQ(IpToText(priv), c.privateIp);
        EXPECT_EQ(noPublic, c.noPublic);
    }
}

TEST(NetUtilsEx, OwnAddressesComeFromTheInterfacesNotTheHostName) {
    uint32_t pub = 0, priv = 0;
    bool noPublic = false;
    // Reads this machine's real interfaces, so only the exclusion of loopback can be asserted.
    GetLocalIpAddresses(pub, priv, noPublic);
    // Whatever this machine has, a loopback address is never taken for its own.
    EXPECT_NE(octet0(pub), 127u);
    EXPECT_NE(octet0(priv), 127u);
}

TEST(NetUtilsEx, NetMaskOfTheFirstRealInterface) {
    auto iface = [](const char* address, const char* mask) {
        TNetInterface i;
        i.Address = ip(address);
        i.NetMask = ip(mask);
        return i;
    };
    EXPECT_EQ(
        IpToText(NetMaskFrom({iface("127.0.0.1", "255.0.0.0"), iface("0.0.0.0", "0.0.0.0"),
                              iface("192.168.1.5", "255.255.255.0"), iface("10.0.0.1", "255.255.0.0")})),
        "255.255.255.0");
    EXPECT_EQ(IpToText(NetMaskFrom({iface("127.0.0.1", "255.255.255.255")})), "255.0.0.0");
    EXPECT_EQ(IpToText(NetMaskFrom({})), "255.0.0.0");
}

TEST(NetUtilsEx, ResolvesOnlyLocalNamesHere) {
    // Only the local name, a literal address and empty text are tried, so no outside lookup is
    // needed; empty text gives empty text.
    EXPECT_EQ(ResolveHostIp("localhost"), "127.0.0.1");
    EXPECT_EQ(ResolveHostIp("127.0.0.9"), "127.0.0.9");
    EXPECT_EQ(ResolveHostIp(""), "");
}

}  // namespace
}  // namespace sorrel
