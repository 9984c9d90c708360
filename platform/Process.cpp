/*
 * Reads /proc to name the running program, list the effective user's processes, and tell whether a
 * process owns a UDP socket on a port. The port check joins two views of the same process: the
 * socket inodes among the links of /proc/<pid>/fd, and the lines of that process's net/udp and
 * net/udp6 tables. A table line matches when its local port equals the port and its inode is one
 * of those sockets. readLink serves all three paths and strips the " (deleted)" mark.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace sorrel {
namespace {

std::string readLink(const std::string& path) {
    std::string target(4096, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    // A link that fills the whole buffer may have been cut short, so it is treated like a failed
    // read and gives the empty string.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
    target.resize(static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

bool isPidName(const char* name) {
    // The empty name is refused, and so are "." and "..", since they hold a character that is not
    // a digit.
    if (*name == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The inodes of the process's sockets, from the links of /proc/<pid>/fd ("socket:[123]").
std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return inodes;
    constexpr std::string_view prefix = "socket:[";
    while (dirent* entry = readdir(dir.get())) {
        // Descriptor links are named by number; this skips "." and "..".
        if (!isPidName(entry->d_name)) continue;
        const std::string target = readLink(folder + "/" + entry->d_name);
        // For "socket:[123]", strtoul stops at the closing bracket and yields 123.
        if (target.starts_with(prefix))
            inodes.insert(std::strtoul(target.c_str() + prefix.size(), nullptr, 10));
    }
    return inodes;
}

// Whether a socket table of /proc (net/udp, net/udp6) has one of the inodes bound to the port.
bool tableHolds(const std::string& table, const std::set<unsigned long>& inodes, uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // A line whose ten fields cannot all be read is skipped, and the scan goes on.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        // The local address ends in ":<port>" in hex, so "0100007F:0035" gives 0x35 = 53.
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inodes.count(inode) != 0)
            return true;
    }
    return false;
}

}  // namespace

bool ProcessHoldsUdpPort(pid_t pid, uint16_t port) {
    if (pid <= 0 || port == 0) return false;
    const std::set<unsigned long> inodes = socketInodes(pid);
    // With no socket at all, neither table is opened.
    if (inodes.empty()) return false;
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    // IPv4 and IPv6 sockets are listed in separate tables, so a port bound in either one counts.
    return tableHolds(net + "udp", inodes, port) || tableHolds(net + "udp6", inodes, port);
}

std::string ProgramFile() {
    return readLink("/proc/self/exe");
}

std::vector<ProcessEntry> ListOwnProcesses() {
    std::vector<ProcessEntry> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir) return found;
    const uid_t self = geteuid();
    while (dirent* entry = readdir(dir.get())) {
        if (!isPidName(entry->d_name)) continue;
        std::string base = std::string("/proc/") + entry->d_name;
        struct stat info {};
        // A process counts as the user's when /proc/<pid> is owned by the effective uid.
        if (stat(base.c_str(), &info) != 0 || info.st_uid != self) continue;
        std::string exe = readLink(base + "/exe");
        if (exe.empty()) continue;  // kernel threads, or a process that just ended
        found.push_back({static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), std::move(exe)});
    }
    // readdir gives no order, so the list is sorted by pid here.
    std::sort(found.begin(), found.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace sorrel
