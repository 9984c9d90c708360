/*
 * Derives a 20-byte machine identity by hashing a disk description followed by a network adapter
 * address, both read as text from a sysfs tree under a root prefix. Files are read whole and
 * reduced to printable text. Folder listings are sorted, so the first disk and the tie-breaking
 * among adapters follow name order. When no disk qualifies, the installation's machine-id is used
 * instead, and when no adapter qualifies, an all-zero address is.
 */
#include "service/app/SysInfoClass.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "common/SHA1.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Printable ASCII only, trimmed: sysfs texts end in a line feed and VPD pages carry binary heads.
std::string cleanText(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        // Text after a NUL is dropped, and non-printable bytes such as the trailing line feed are
        // skipped before trimming.
        if (c == '\0') break;
        if (std::isprint(static_cast<unsigned char>(c))) out += c;
    }
    return TrimBlanks(out);
}

std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder yields an empty list rather than an error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "aa:bb:cc:dd:ee:ff" to "AA-BB-CC-DD-EE-FF"; empty unless it is six pairs and not all zero.
std::string adapterText(const std::string& address) {
    const std::string a = cleanText(address);
    // Six two-digit pairs with five separators make 17 characters; positions 2, 5, 8, 11 and 14
    // must be colons.
    if (a.size() != 17) return {};
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        const char c = a[i];
        if (i % 3 == 2) {
            if (c != ':') return {};
            out += '-';
        } else {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    // An all-zero address is treated as none, so GetMacAddress skips such an adapter.
    return out == "00-00-00-00-00-00" ? std::string() : out;
}

}  // namespace

TSysInfo::TSysInfo(std::string root) : root_(std::move(root)) {}

void TSysInfo::GetMachineId(uint8_t (&id)[20]) const {
    const std::string adapter = GetMacAddress();
    const std::string disk = GetDiskIdentity();
    TSHA1Digest digest{};
    SHA1OfText(disk + adapter, digest);
    static_assert(sizeof(digest) == sizeof(id));
    std::copy(std::begin(digest), std::end(digest), std::begin(id));
}

std::string TSysInfo::diskText(const std::string& block) const {
    const std::string device = path("/sys/block/" + block + "/device/");
    const std::string model = cleanText(readText(device + "model"));
    std::string firmware = cleanText(readText(device + "rev"));
    if (firmware.empty()) firmware = cleanText(readText(device + "firmware_rev"));
    std::string serial = cleanText(readText(device + "serial"));
    if (serial.empty()) {
        // The unit serial number page: a four-byte head, then the text.
        const std::string page = readText(device + "vpd_pg80");
        if (page.size() > 4) serial = cleanText(std::string_view(page).substr(4));
    }
    // A disk with none of the three texts gives an empty result, which makes GetDiskIdentity use
    // machine-id; a disk with only a model gives "Model  " with both blanks kept.
    if (model.empty() && firmware.empty() && serial.empty()) return {};
    return model + " " + firmware + " " + serial;
}

std::string TSysInfo::GetDiskIdentity() const {
    for (const std::string& block : folderNames(path("/sys/block"))) {
        // Only disks with a device behind them: loop, RAM and device-mapper disks have none.
        if (!PathTargetExists(path("/sys/block/" + block + "/device"))) continue;
        if (block.rfind("sr", 0) == 0 || block.rfind("fd", 0) == 0) continue;  // optical and floppy drives
        const std::string text = diskText(block);
        if (!text.empty()) return text;
        // Only the first qualifying disk in name order is tried: with loop0, nvme0n1 and sda,
        // loop0 is skipped and nvme0n1 decides, even when its texts are empty.
        break;
    }
    return cleanText(readText(path("/etc/machine-id")));
}

std::string TSysInfo::GetMacAddress() const {
    struct TAdapter {
        long Index;
        bool Physical;
        std::string Text;
    };
    std::vector<TAdapter> adapters;
    for (const std::string& name : folderNames(path("/sys/class/net"))) {
        if (name == "lo") continue;
        const std::string folder = path("/sys/class/net/" + name + "/");
        const std::string text = adapterText(readText(folder + "address"));
        if (text.empty()) continue;
        long index = 0;
        try {
            index = std::stol(cleanText(readText(folder + "ifindex")));
        } catch (const std::exception&) {
            // An unreadable index sorts as 0, ahead of every numbered adapter of the same kind.
            index = 0;
        }
        adapters.push_back({index, PathTargetExists(folder + "device"), text});
    }
    // Physical adapters first, then in the order the system numbered them.
    std::stable_sort(adapters.begin(), adapters.end(), [](const TAdapter& a, const TAdapter& b) {
        // Negating Physical puts adapters with a device link first: eth0 (physical, index 2)
        // precedes docker0 (virtual, index 3), and equal keys keep name order.
        return std::pair(!a.Physical, a.Index) < std::pair(!b.Physical, b.Index);
    });
    return adapters.empty() ? "00-00-00-00-00-00" : adapters.front().Text;
}

void ComputeMachineId(uint8_t (&id)[20]) {
    TSysInfo().GetMachineId(id);
}

void SwapBytePairs(void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    // An odd final byte stays in place: length 5 swaps bytes 0-1 and 2-3 only.
    for (size_t i = 0; i + 1 < length; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

}  // namespace sorrel
