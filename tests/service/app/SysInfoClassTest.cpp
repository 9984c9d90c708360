/*
 * Builds TSysInfo over a temporary folder laid out like sysfs and /etc, and checks three things:
 * the disk identity text, the adapter address text, and the 20-byte machine id. The id must equal
 * the SHA-1 of the disk text followed directly by the address text. FakeSystem writes the files,
 * and its info() creates a TSysInfo rooted at that folder, so every value comes from the fake
 * files rather than from the running machine. The one exception is the stability test, which calls
 * ComputeMachineId on the running system. idHex and sha1Hex turn the id and a plain-text hash into
 * the same hex form so the two can be compared.
 */
#include "service/app/SysInfoClass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/SHA1.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using test::TempFolder;

// A small system description: files under root as sysfs and /etc lay them out.
class FakeSystem {
public:
    // Creates the parent folders before writing, so a deep sysfs path such as
    // sys/block/sda/device/model can be written into an empty root.
    void put(const std::string& file, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(dir_ / file).parent_path());
        dir_.write(file, content);
    }
    // Makes an empty folder for the cases where only its presence matters, such as an adapter's
    // device folder or a bare sys/block.
    void folder(const std::string& name) { std::filesystem::create_directories(dir_ / name); }
    TSysInfo info() const { return TSysInfo(dir_.path().string()); }

private:
    TempFolder dir_;
};

// Copies the 20 id bytes into a digest so they print in the same hex form that sha1Hex gives for
// the expected text.
std::string idHex(const TSysInfo& info) {
    uint8_t id[20];
    info.GetMachineId(id);
    TSHA1Digest digest;
    std::copy(std::begin(id), std::end(id), digest.begin());
    return SHA1DigestToHex(digest);
}

std::string sha1Hex(const std::string& text) {
    TSHA1Digest digest;
    SHA1OfText(text, digest);
    return SHA1DigestToHex(digest);
}

TEST(SysInfo, HashesTheDiskTextFollowedByTheAdapterText) {
    FakeSystem sys;
    sys.put("sys/block/loop0/size", "0\n");  // no device behind it: skipped
    // The trailing spaces of the model are trimmed: "ABC     " contributes "ABC" to the identity.
    sys.put("sys/block/sda/device/model", "ABC     \n");
    sys.put("sys/block/sda/device/rev", "1.0\n");
    // The serial file holds a four-byte head before "123", and only "123" is expected in the
    // identity.
    sys.put("sys/block/sda/device/vpd_pg80", std::string("\0\x80\0\x03", 4) + "123");
    sys.put("sys/class/net/lo/address", "00:00:00:00:00:00\n");
    sys.put("sys/class/net/eth0/address", "00:11:22:33:44:55\n");
    sys.put("sys/class/net/eth0/ifindex", "2\n");
    sys.folder("sys/class/net/eth0/device");
    const TSysInfo info = sys.info();
    EXPECT_EQ(info.GetDiskIdentity(), "ABC 1.0 123");
    EXPECT_EQ(info.GetMacAddress(), "00-11-22-33-44-55");
    // There is no separator between the two parts: "ABC 1.0 123" followed by "00-11-22-33-44-55".
    EXPECT_EQ(idHex(info), sha1Hex("ABC 1.0 12300-11-22-33-44-55"));
}

TEST(SysInfo, WithNeitherDiskNorAdapterTheIdentityIsTheZeroAddressAlone) {
    FakeSystem sys;
    sys.folder("sys/block");
    EXPECT_EQ(sys.info().GetDiskIdentity(), "");
    EXPECT_EQ(sys.info().GetMacAddress(), "00-00-00-00-00-00");
    EXPECT_EQ(idHex(sys.info()), sha1Hex("00-00-00-00-00-00"));
}

TEST(SysInfo, ADiskWithoutDescriptionsFallsBackToTheInstallationsMachineId) {
    FakeSystem sys;
    // The disk folder holds no model, revision or serial file, so the identity falls back to the
    // text of etc/machine-id with its line break removed.
    sys.folder("sys/block/vda/device");  // a virtual disk that names nothing
    sys.put("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(sys.info().GetDiskIdentity(), "0123456789abcdef0123456789abcdef");
}

TEST(SysInfo, NvmeDisksNameTheirFirmwareAndSerialDirectly) {
    FakeSystem sys;
    sys.put("sys/block/nvme0n1/device/model", "Fast Disk 1TB   \n");
    sys.put("sys/block/nvme0n1/device/firmware_rev", "2B0Q\n");
    sys.put("sys/block/nvme0n1/device/serial", "  S4EWNX0R123  \n");
    EXPECT_EQ(sys.info().GetDiskIdentity(), "Fast Disk 1TB 2B0Q S4EWNX0R123");
}

// enp3s0 (index 3) and wlan0 (index 5) both have a device folder, so the lower index wins. br0 has
// none, so its index 1 does not put it first. tun0 has an empty address and is skipped.
TEST(SysInfo, PhysicalAdaptersComeBeforeVirtualOnesThenBySystemOrder) {
    FakeSystem sys;
    sys.put("sys/class/net/br0/address", "02:aa:aa:aa:aa:aa\n");
    sys.put("sys/class/net/br0/ifindex", "1\n");
    sys.put("sys/class/net/wlan0/address", "de:ad:be:ef:00:02\n");
    sys.put("sys/class/net/wlan0/ifindex", "5\n");
    sys.folder("sys/class/net/wlan0/device");
    sys.put("sys/class/net/enp3s0/address", "de:ad:be:ef:00:01\n");
    sys.put("sys/class/net/enp3s0/ifindex", "3\n");
    sys.folder("sys/class/net/enp3s0/device");
    sys.put("sys/class/net/tun0/address", "\n");  // no hardware address
    EXPECT_EQ(sys.info().GetMacAddress(), "DE-AD-BE-EF-00-01");
}

TEST(SysInfo, TheRunningSystemGivesAStableIdentity) {
    uint8_t a[20], b[20];
    ComputeMachineId(a);
    ComputeMachineId(b);
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), std::begin(b)));
}

// The pairs "BA", "C ", "1." become "AB", " C", ".1", and the seventh byte "0" stays where it is.
TEST(SysInfo, SwapBytePairsSwapsEachWordAndLeavesAnOddTail) {
    char text[] = "BAC 1.0";
    SwapBytePairs(text, 7);
    EXPECT_EQ(std::string(text, 7), "AB C.10");
}

}  // namespace
}  // namespace sorrel
