#include "platform/Process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace sorrel {
namespace {

std::string readLink(const std::string& path) {
    std::string target(4096, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
    target.resize(static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

bool isPidName(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}  // namespace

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
        if (stat(base.c_str(), &info) != 0 || info.st_uid != self) continue;
        std::string exe = readLink(base + "/exe");
        if (exe.empty()) continue;  // kernel threads, or a process that just ended
        found.push_back({static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), std::move(exe)});
    }
    std::sort(found.begin(), found.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace sorrel
