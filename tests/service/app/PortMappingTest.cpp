// The service's port-mapping binding: loading libUpnp.so from a folder, the setting that skips it, and
// mapping and unmapping a port on a real gateway (miniupnpd in network namespaces the test makes).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "service/app/PortMapping.h"
#include "support/NetNamespace.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"
#include "support/UpnpGateway.h"

namespace sorrel {
namespace {

using test::UpnpGatewayLab;

// A folder holding the built library under its own name, as it lies beside the service program.
struct LibraryFolder {
    test::TempFolder dir;
    LibraryFolder() { std::filesystem::copy_file(UPNP_LIBRARY, dir / UPNP_LIBRARY_FILE); }
    std::string path() const { return dir.path().string(); }
};

std::string settingsWith(const test::TempFolder& dir, bool load) {
    const std::string file = (dir / "Syscfg.ini").string();
    TIniFile(file).WriteBool("UPnPBinding", "LoadLibrary", load);
    return file;
}

TEST(TUPNP, LoadsOnlyAFileThatIsThere) {
    test::TempFolder empty;
    TUPNP none(empty.path().string());
    EXPECT_FALSE(none.Loaded());
    UPNP_REMOVE_ITEM removal{6661, 1, nullptr};
    EXPECT_EQ(none.RemovePortMapping(&removal, nullptr, 0), 0);  // does nothing
    none.CleanUp();

    test::WriteFile(empty / UPNP_LIBRARY_FILE, "not a library");
    TUPNP broken(empty.path().string());
    EXPECT_FALSE(broken.Loaded());

    LibraryFolder folder;
    TUPNP loaded(folder.path());
    EXPECT_TRUE(loaded.Loaded());
    EXPECT_FALSE(ProgramFolder().empty());
}

TEST(TPortMapping, LoadedUnlessTheSettingSkipsIt) {
    LibraryFolder folder;
    test::TempFolder dir;
    {
        TPortMapping skipped(settingsWith(dir, false), folder.path());
        EXPECT_FALSE(skipped.BindingLoaded());
        skipped.Start(6661, "10.0.0.2", true);
        EXPECT_FALSE(TPortMapping::Mapped());
    }
    test::TempFolder fresh;
    TPortMapping used((fresh / "Syscfg.ini").string(), folder.path());  // no setting: loaded
    EXPECT_TRUE(used.BindingLoaded());
}

#define REQUIRE_NAMESPACES()                                          \
    do {                                                              \
        std::string why;                                              \
        if (!test::NetNamespacesAvailable(&why)) GTEST_SKIP() << why; \
    } while (0)

std::string listMappings(const UpnpGatewayLab& lab) {
    std::string out;
    test::RunCommand(lab.client().ExecArgv({"upnpc", "-u", "http://10.213.1.1:5555/rootDesc.xml", "-l"}),
                     &out);
    return out;
}

TEST(TPortMapping, MapsThenUnmapsTheBoundPortOnARealGateway) {
    REQUIRE_NAMESPACES();
    UpnpGatewayLab lab;
    test::ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    test::ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    LibraryFolder folder;
    test::TempFolder dir;
    const std::string settings = settingsWith(dir, true);
    lab.client().RunInside([&] {
        TPortMapping mapping(settings, folder.path());
        mapping.Start(6661, UpnpGatewayLab::kClientAddress, true);
        int32_t result = -1;
        ASSERT_TRUE(TPortMapping::WaitForAddReport(30000, &result));
        EXPECT_EQ(result, 0) << lab.Log();
        EXPECT_TRUE(TPortMapping::Mapped());
        EXPECT_EQ(TPortMapping::MappedExternalPort(), 6661);
    });
    // Stopping (the binding freed) leaves the mapping on the router.
    const std::string listed = listMappings(lab);
    EXPECT_NE(listed.find("UDP  6661->10.213.1.2:6661  'Sorrel_UDP'"), std::string::npos) << listed;
    EXPECT_EQ(TIniFile(settings).ReadInteger("UPnPBinding", "MappedPort", 0), 6661);

    lab.client().RunInside([&] {
        TPortMapping mapping(settings, folder.path());
        mapping.Start(6661, UpnpGatewayLab::kClientAddress, false);  // EnableUPNP off
        EXPECT_TRUE(mapping.WaitForRemoval(30000));
    });
    EXPECT_EQ(listMappings(lab).find("6661->"), std::string::npos);
    EXPECT_FALSE(TIniFile(settings).ValueExists("UPnPBinding", "MappedPort"));

    // Off again with nothing recorded: no removal, so not even a search goes out.
    const size_t searchesBefore = lab.Log().size();
    lab.client().RunInside([&] {
        TPortMapping mapping(settings, folder.path());
        mapping.Start(6661, UpnpGatewayLab::kClientAddress, false);
    });
    EXPECT_EQ(lab.Log().find("M-SEARCH", searchesBefore), std::string::npos);
}

TEST(TPortMapping, ARemovalTakesThePortTheRouterGranted) {
    REQUIRE_NAMESPACES();
    UpnpGatewayLab lab(true, false);
    test::ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    test::ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    // Another machine of the inside network already holds external port 6661.
    std::string out;
    ASSERT_EQ(test::RunCommand(lab.client().ExecArgv({"upnpc", "-u", "http://10.213.1.1:5555/rootDesc.xml",
                                                      "-a", "10.213.1.3", "7777", "6661", "UDP"}),
                               &out),
              0)
        << out;
    LibraryFolder folder;
    test::TempFolder dir;
    const std::string settings = settingsWith(dir, true);
    uint16_t granted = 0;
    lab.client().RunInside([&] {
        TPortMapping mapping(settings, folder.path());
        mapping.Start(6661, UpnpGatewayLab::kClientAddress, true);
        int32_t result = -1;
        ASSERT_TRUE(TPortMapping::WaitForAddReport(30000, &result));
        ASSERT_EQ(result, 0) << lab.Log();
        granted = TPortMapping::MappedExternalPort();
    });
    EXPECT_NE(granted, 6661);
    EXPECT_EQ(TIniFile(settings).ReadInteger("UPnPBinding", "MappedPort", 0), granted);
    lab.client().RunInside([&] {
        TPortMapping mapping(settings, folder.path());
        mapping.Start(6661, UpnpGatewayLab::kClientAddress, false);
        EXPECT_TRUE(mapping.WaitForRemoval(30000));
    });
    const std::string listed = listMappings(lab);
    EXPECT_NE(listed.find("6661->10.213.1.3:7777"), std::string::npos) << listed;  // the other one stays
    EXPECT_EQ(listed.find("->10.213.1.2:6661"), std::string::npos) << listed;
}

// The service's port moves (busy, or another setting): the mapping of the earlier port goes once the
// new one is granted, a recorded earlier mapping a removal left behind goes at the next start, and with
// EnableUPNP off every recorded one goes; another machine's mapping stays throughout.
TEST(TPortMapping, MappingsOfEarlierPortsAreRemovedWhenThePortMoves) {
    REQUIRE_NAMESPACES();
    UpnpGatewayLab lab;
    test::ScopedEnv only("SORREL_LOOPBACK_ONLY", "1");
    test::ScopedEnv subnets("SORREL_TEST_SUBNETS", UpnpGatewayLab::kInsideSubnet);
    LibraryFolder folder;
    test::TempFolder dir;
    const std::string settings = settingsWith(dir, true);
    const auto startOn = [&](uint16_t port, bool enable) {
        lab.client().RunInside([&] {
            TPortMapping mapping(settings, folder.path());
            mapping.Start(port, UpnpGatewayLab::kClientAddress, enable);
            if (enable) {
                int32_t result = -1;
                ASSERT_TRUE(TPortMapping::WaitForAddReport(30000, &result));
                ASSERT_EQ(result, 0) << lab.Log();
            }
            EXPECT_TRUE(mapping.WaitForRemoval(60000));
        });
    };
    const auto upnpc = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"upnpc", "-u", "http://10.213.1.1:5555/rootDesc.xml"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(test::RunCommand(lab.client().ExecArgv(argv), &out), 0) << out;
    };
    // Not this installation's: a mapping the same machine made by hand.
    upnpc({"-a", UpnpGatewayLab::kClientAddress, "47999", "47999", "UDP"});

    startOn(47800, true);
    startOn(47801, true);  // 47800 was busy at this start
    std::string listed = listMappings(lab);
    EXPECT_NE(listed.find("47801->10.213.1.2:47801"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("47800->"), std::string::npos) << listed;
    EXPECT_EQ(TIniFile(settings).ReadInteger("UPnPBinding", "MappedPort", 0), 47801);
    EXPECT_FALSE(TIniFile(settings).ValueExists("UPnPBinding", "EarlierPorts"));

    // A removal that did not happen (the router was away) left 47900 recorded and on the router.
    upnpc({"-a", UpnpGatewayLab::kClientAddress, "47900", "47900", "UDP"});
    TIniFile(settings).WriteString("UPnPBinding", "EarlierPorts", "47900");
    startOn(47801, true);
    listed = listMappings(lab);
    EXPECT_EQ(listed.find("47900->"), std::string::npos) << listed;
    EXPECT_NE(listed.find("47801->"), std::string::npos) << listed;
    EXPECT_FALSE(TIniFile(settings).ValueExists("UPnPBinding", "EarlierPorts"));

    // Off: the port moved by the setting and nothing is mapped; every recorded mapping goes.
    TIniFile(settings).WriteString("UPnPBinding", "EarlierPorts", "47800");
    upnpc({"-a", UpnpGatewayLab::kClientAddress, "47800", "47800", "UDP"});
    startOn(47900, false);
    listed = listMappings(lab);
    EXPECT_EQ(listed.find("47800->"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("47801->"), std::string::npos) << listed;
    EXPECT_NE(listed.find("47999->10.213.1.2:47999"), std::string::npos) << listed;
    EXPECT_FALSE(TIniFile(settings).ValueExists("UPnPBinding", "MappedPort"));
    EXPECT_FALSE(TIniFile(settings).ValueExists("UPnPBinding", "EarlierPorts"));
}

}  // namespace
}  // namespace sorrel
