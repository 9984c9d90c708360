// The machine identity the service shows its servers: the SHA-1 of a disk text followed by the first
// network adapter's hardware address, the text in the OEM code page.
//
// Everything is read from the system's own descriptions (sysfs, /etc/machine-id); no device is opened.
// Nothing raises: a part that cannot be read is empty (the disk text) or "00-00-00-00-00-00" (the
// adapter), and the identity is always produced. The root folder is a seam so tests read a tree of their
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorrel {

class TSysInfo {
public:
    // root "" reads the running system; otherwise root + "/sys/..." and root + "/etc/machine-id".
    explicit TSysInfo(std::string root = "");

    // Adapter text, disk text, then SHA-1 of disk text + adapter text.
    void GetMachineId(uint8_t (&id)[20]) const;
    // Model, firmware revision and serial number of the first physical disk, each trimmed, joined by single
    // blanks; when the system describes no such disk, the machine id of the installation; else empty.
    std::string GetDiskIdentity() const;
    // The first physical adapter's hardware address as "00-11-22-33-44-55" (upper-case digits), else the
    // first other adapter's but loopback; "00-00-00-00-00-00" when there is none.
    std::string GetMacAddress() const;

private:
    std::string path(const std::string& absolute) const { return root_ + absolute; }
    std::string diskText(const std::string& block) const;

    std::string root_;
};

void ComputeMachineId(uint8_t (&id)[20]);

// Swaps the two bytes of each 16-bit word (length / 2 words), as drive identify data is stored.
void SwapBytePairs(void* buffer, size_t length);

}  // namespace sorrel
