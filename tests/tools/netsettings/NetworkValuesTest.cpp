// The settings tool's pure parts: address and mask checks, the DNS script's bytes, the random address,
// the region tables, the outside-address cut, and the NetworkManager commands as a recording runner
// sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/TestEnv.h"
#include "tools/netsettings/ConnectionCheck.h"
#include "tools/netsettings/NetworkBackend.h"
#include "tools/netsettings/NetworkValues.h"
#include "tools/netsettings/RegionTables.h"

namespace orrin {
namespace {

TEST(OrrinValues, AddressesAreFourDecimalParts) {
    EXPECT_EQ(ParseIPv4("192.168.0.7"), 0xC0A80007u);
    EXPECT_EQ(ParseIPv4("0.0.0.0"), 0u);
    EXPECT_EQ(ParseIPv4("255.255.255.255"), 0xFFFFFFFFu);
    // Each string breaks one rule: a wildcard, empty text, three or five parts, a part over 255 or
    // of four digits, a space at either end, a leading zero, an empty part, a sign, a hex prefix,
    // or text after the last part.
    for (const char* bad : {"192.168.0.*", "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
                            "01.2.3.4", "1..2.3", "1.2.3.-4", "1234.1.1.1", "1.2.3.4;reboot", "0x1.2.3.4"})
        EXPECT_FALSE(ParseIPv4(bad)) << bad;
}

TEST(OrrinValues, MasksMustBeContiguous) {
    EXPECT_EQ(MaskPrefix("255.255.255.0"), 24);
    EXPECT_EQ(MaskPrefix("255.255.254.0"), 23);
    EXPECT_EQ(MaskPrefix("255.255.255.255"), 32);
    // An all-zero mask is a valid prefix of 0 here; refusing it as a setting is left to
    // FirstInvalidValue, as the cases below show.
    EXPECT_EQ(MaskPrefix("0.0.0.0"), 0);
    EXPECT_FALSE(MaskPrefix("255.0.255.0"));
    EXPECT_FALSE(MaskPrefix("255.255.255.1"));
    EXPECT_FALSE(MaskPrefix("255.255.255"));
}

TEST(OrrinValues, FirstInvalidBoxIsNamed) {
    TNetworkValues v{"192.168.0.9", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"};
    // An empty name means every box passed.
    EXPECT_EQ(FirstInvalidValue(v), "");
    // Each step breaks one more box nearer the top, and the name returned moves up with it, so the
    // earliest bad box in window order wins.
    v.AlternateDns = "8.8.8";
    EXPECT_EQ(FirstInvalidValue(v), "备用 DNS");
    v.Mask = "255.0.255.0";
    EXPECT_EQ(FirstInvalidValue(v), "子网掩码");
    v.Address = "192.168.0.*";  // the window's first text
    EXPECT_EQ(FirstInvalidValue(v), "IP地址");
}

TEST(OrrinValues, ValuesThatWouldCutTheComputerOffAreRefused) {
    struct Case {
        TNetworkValues values;
        // Empty when the values are accepted.
        const char* invalid;
    } cases[] = {
        {{"192.168.0.9", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, ""},
        {{"10.1.2.3", "255.0.0.0", "10.255.255.254", "1.1.1.1", "8.8.8.8"}, ""},
        {{"192.168.0.9", "255.255.255.252", "192.168.0.10", "1.1.1.1", "8.8.8.8"}, ""},  // a /30 has room
        {{"0.0.0.0", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, "IP地址"},
        {{"127.0.0.2", "255.0.0.0", "127.0.0.1", "1.1.1.1", "8.8.8.8"}, "IP地址"},
        {{"224.0.0.9", "255.255.255.0", "224.0.0.1", "1.1.1.1", "8.8.8.8"}, "IP地址"},
        {{"255.255.255.255", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, "IP地址"},
        {{"192.168.0.255", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, "IP地址"},  // broadcast
        {{"192.168.0.0", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, "IP地址"},    // the subnet
        {{"192.168.0.9", "0.0.0.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, "子网掩码"},
        {{"192.168.0.9", "255.255.255.255", "192.168.0.1", "1.1.1.1", "8.8.8.8"}, "子网掩码"},
        {{"192.168.0.9", "255.255.255.254", "192.168.0.8", "1.1.1.1", "8.8.8.8"}, "子网掩码"},
        {{"192.168.0.9", "255.255.255.0", "10.0.0.1", "1.1.1.1", "8.8.8.8"}, "默认网关"},  // outside
        {{"192.168.0.9", "255.255.255.0", "192.168.0.9", "1.1.1.1", "8.8.8.8"}, "默认网关"},
        {{"192.168.0.9", "255.255.255.0", "192.168.0.255", "1.1.1.1", "8.8.8.8"}, "默认网关"},
        {{"192.168.0.9", "255.255.255.0", "192.168.0.0", "1.1.1.1", "8.8.8.8"}, "默认网关"},
    };
    // The message prints the three values that decide the row, so a failing row can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(FirstInvalidValue(c.values), c.invalid)
            << c.values.Address << " " << c.values.Mask << " " << c.values.Gateway;
}

TEST(OrrinValues, DnsScriptHasItsExactBytes) {
    // Lines end in CR LF, a blank line follows the two constants, and the text stops at Next with
    // no line break; both addresses go in as given.
    EXPECT_EQ(DnsScriptText("1.2.3.4", "5.6.7.8"),
              "Const STR_NEWDNS1 = \"1.2.3.4\"\r\nConst STR_NEWDNS2 = \"5.6.7.8\"\r\n\r\n"
              "Set fs=CreateObject(\"Scripting.FileSystemObject\")\r\n"
              "strWinMgmt=\"winmgmts:{impersonationLevel=impersonate}\"\r\n"
              "Set objNICs = GetObject( strWinMgmt ).InstancesOf(\"Win32_NetworkAdapterConfiguration\")\r\n"
              "For Each objNIC In objNICs\r\nIf objNIC.IPEnabled Then\r\n"
              "objNIC.SetDNSServerSearchOrder Array(STR_NEWDNS1,STR_NEWDNS2)\r\nEnd If\r\nNext");
}

TEST(OrrinValues, RandomAddressesStayBetween2And254) {
    // A fixed seed makes the draws the same on every run.
    std::mt19937 random(12345);
    std::set<int> seen;
    // The last check expects these 5000 draws to cover all 253 values from 2 to 254, both ends
    // included.
    for (int i = 0; i < 5000; ++i) {
        // The argument 1 gives addresses of the form 192.168.1.x with gateway 192.168.1.1.
        const TRandomAddress a = RandomHomeAddress(1, random);
        ASSERT_EQ(a.Address.rfind("192.168.1.", 0), 0u);
        EXPECT_EQ(a.Gateway, "192.168.1.1");
        // substr(10) skips the ten characters of "192.168.1." and leaves the host part.
        const int host = std::stoi(a.Address.substr(10));
        ASSERT_GE(host, 2);
        ASSERT_LE(host, 254);
        seen.insert(host);
    }
    EXPECT_EQ(seen.size(), 253u);  // every number of the range comes up
}

TEST(OrrinValues, RegionTablesHoldUsableServersAndDistinctDuplicateRows) {
    ASSERT_EQ(TelecomRegions().size(), 49u);
    ASSERT_EQ(NetcomRegions().size(), 21u);
    // Every DNS entry in both tables must parse as an address.
    for (auto table : {TelecomRegions(), NetcomRegions()})
        for (const TRegion& r : table) {
            EXPECT_TRUE(ParseIPv4(r.PreferredDns)) << r.Name;
            EXPECT_TRUE(ParseIPv4(r.AlternateDns)) << r.Name;
        }
    // Rows 23 and 26 share a name but hold different servers, so the tables keep both rows rather
    // than one per name.
    EXPECT_STREQ(TelecomRegions()[23].Name, "福建省泉州市");
    EXPECT_STREQ(TelecomRegions()[26].Name, "福建省泉州市");
    EXPECT_STRNE(TelecomRegions()[23].PreferredDns, TelecomRegions()[26].PreferredDns);
    EXPECT_STREQ(NetcomRegions()[12].Name, "黑龙江省（全省共用）");
}

TEST(OrrinCheck, OutsideAddressIsTheFirstH2) {
    // Only the text of the first h2 is taken; a page without an h2, or with one never closed,
    // gives empty text.
    EXPECT_EQ(OutsideAddressOf("<html><h2>203.0.113.9</h2><h2>x</h2>"), "203.0.113.9");
    EXPECT_EQ(OutsideAddressOf("<h1>no</h1>"), "");
    EXPECT_EQ(OutsideAddressOf("<h2>open only"), "");
}

// Records every argument list and answers from a table, so backend commands can be checked without
// running them.
struct TRecordingRunner : ICommandRunner {
    std::vector<std::vector<std::string>> runs;
    std::map<std::string, std::pair<int, std::string>> answers;  // by the second argument on
    int Run(const std::vector<std::string>& arguments, std::string* output) override {
        runs.push_back(arguments);
        // Each argument is followed by a space, so a prefix such as "nmcli -g " matches only a
        // whole argument and not the start of a longer one.
        std::string key;
        for (const std::string& a : arguments)
            key += a + " ";
        // Answers are tried in the map's key order and the first prefix that matches wins; a
        // command with no match gives exit 0 and leaves the output untouched.
        for (const auto& [prefix, answer] : answers)
            if (key.rfind(prefix, 0) == 0) {
                if (output) *output = answer.second;
                return answer.first;
            }
        return 0;
    }
};

TEST(OrrinBackends, NetworkManagerGetsOneArgumentListPerStep) {
    TRecordingRunner runner;
    runner.answers["nmcli -t -f RUNNING general "] = {0, "running\n"};
    runner.answers["nmcli -t -g GENERAL.CONNECTION device show "] = {0, "Wired connection 1\n"};
    // Six lines, one per field named in the -g list of the read of old values.
    runner.answers["nmcli -g "] = {0, "auto\n\n\n-1\n\nno\n"};
    EXPECT_TRUE(NetworkManagerRuns(runner));
    TNmcliBackend backend(runner, "本地连接");
    const TApplyResult r =
        backend.Apply({"192.168.0.9", "255.255.254.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"});
    EXPECT_TRUE(r.Ok) << r.FailedStep;
    // Five runs: the one made by NetworkManagerRuns, then Apply's lookup of the device's
    // connection, the read of its old values, the modify and the up.
    ASSERT_EQ(runner.runs.size(), 5u);
    EXPECT_EQ(runner.runs[2], (std::vector<std::string>{"nmcli", "-g",
                                                        "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.route-"
                                                        "metric,ipv4.dns,ipv4.ignore-auto-dns",
                                                        "connection", "show", "Wired connection 1"}));
    EXPECT_EQ(runner.runs[3],
              (std::vector<std::string>{"nmcli", "connection", "modify", "Wired connection 1", "ipv4.method",
                                        "manual", "ipv4.addresses", "192.168.0.9/23", "ipv4.gateway",
                                        "192.168.0.1", "ipv4.route-metric", "1", "ipv4.dns",
                                        "1.1.1.1 8.8.8.8", "ipv4.ignore-auto-dns", "yes"}));
    EXPECT_EQ(runner.runs[4], (std::vector<std::string>{"nmcli", "connection", "up", "Wired connection 1",
                                                        "ifname", "本地连接"}));
}

TEST(OrrinBackends, NetworkManagerStopsAtTheFirstFailureAndPutsTheOldSettingsBack) {
    TRecordingRunner runner;
    runner.answers["nmcli -t -g GENERAL.CONNECTION device show "] = {0, "c\n"};
    // The old values keep their own form, metric -1 and comma-separated DNS, and come back
    // verbatim in the restore.
    runner.answers["nmcli -g "] = {0, "manual\n10.0.0.5/8\n10.0.0.1\n-1\n9.9.9.9,149.112.112.112\nno\n"};
    runner.answers["nmcli connection up c ifname eth9 "] = {4, ""};  // the new values cannot be brought up
    TNmcliBackend backend(runner, "eth9");
    TApplyResult r = backend.Apply({"10.0.0.2", "255.0.0.0", "10.0.0.1", "1.1.1.1", "8.8.8.8"});
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.FailedStep, "nmcli connection up c ifname eth9");
    EXPECT_FALSE(r.Restored);  // bringing it up with the old values failed the same way
    // Six runs: lookup, read, modify, the failed up, then the restore's modify with the old values
    // and its up, which meets the same failing answer.
    ASSERT_EQ(runner.runs.size(), 6u);
    EXPECT_EQ(runner.runs[4],
              (std::vector<std::string>{"nmcli", "connection", "modify", "c", "ipv4.method", "manual",
                                        "ipv4.addresses", "10.0.0.5/8", "ipv4.gateway", "10.0.0.1",
                                        "ipv4.route-metric", "-1", "ipv4.dns", "9.9.9.9,149.112.112.112",
                                        "ipv4.ignore-auto-dns", "no"}));

    // Clearing the runs and dropping the up failure lets the second Apply be checked on its own.
    runner.runs.clear();
    runner.answers.erase("nmcli connection up c ifname eth9 ");
    runner.answers["nmcli connection modify c ipv4.method manual ipv4.addresses 10.0.0.2/8 "] = {4, ""};
    r = backend.Apply({"10.0.0.2", "255.0.0.0", "10.0.0.1", "1.1.1.1", "8.8.8.8"});
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.FailedStep.rfind("nmcli connection modify c", 0), 0u);
    EXPECT_TRUE(r.Restored);

    TRecordingRunner stopped;
    // A state other than running counts as not running.
    stopped.answers["nmcli -t -f RUNNING general "] = {0, "starting\n"};
    EXPECT_FALSE(NetworkManagerRuns(stopped));
}

TEST(OrrinBackends, NothingRunsForInvalidValues) {
    TRecordingRunner runner;
    TNmcliBackend nm(runner, "eth0");
    // The resolver path cannot be written, but it is never reached: validation refuses the values
    // before any command runs.
    TIproute2Backend ip(runner, "eth0", "/nonexistent/resolv.conf");
    const TNetworkValues bad{"192.168.0.*", "255.255.255.0", "192.168.0.1", "1.1.1.1", "8.8.8.8"};
    EXPECT_FALSE(nm.Apply(bad).Ok);
    EXPECT_FALSE(ip.Apply(bad).Ok);
    EXPECT_TRUE(runner.runs.empty());
}

TEST(OrrinBackends, ProcessRunnerGivesExitCodesAndOutputWithoutAShell) {
    TProcessRunner runner;
    std::string out;
    // printf gets the text as one argument and prints it unchanged, so the semicolon and $(x) are
    // not read by a shell.
    EXPECT_EQ(runner.Run({"printf", "%s", "a;b $(x)"}, &out), 0);
    EXPECT_EQ(out, "a;b $(x)");
    EXPECT_EQ(runner.Run({"false"}), 1);
    // A program that cannot be started gives -1, kept apart from real exit codes.
    EXPECT_EQ(runner.Run({"/nonexistent/program"}), -1);
}

TEST(OrrinBackends, ReplaceFileKeepsPermissionsAndLeavesNoTemporary) {
    sorrel::test::TempFolder dir;
    const std::string file = dir.write("resolv.conf", "old\n");
    // A mode of 0640 is set first, so finding it again afterwards shows the mode is carried over.
    chmod(file.c_str(), 0640);
    EXPECT_TRUE(ReplaceFile(file, "nameserver 1.1.1.1\n"));
    struct stat s {};
    stat(file.c_str(), &s);
    EXPECT_EQ(s.st_mode & 0777, 0640u);
    // One entry left in the folder means no temporary file stayed beside the result.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A file whose folder does not exist cannot be replaced and gives false.
    EXPECT_FALSE(ReplaceFile(dir / "missing-folder/resolv.conf", "x"));
}

}  // namespace
}  // namespace orrin
