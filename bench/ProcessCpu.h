// CPU time of another process, read from /proc, for benchmarks that time the programs they start.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace sorrel {

// utime + stime of the process in seconds.
inline double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of every thread of the process so far: each one is a thread going to
// sleep, so between two readings it counts the wake-ups, and with them the hand-offs between threads.
// Threads that ended between the readings are not counted.
inline long ProcessSleeps(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// One thread's name and voluntary context switches so far.
struct TThreadSleeps {
    std::string Name;
    long Sleeps = 0;
};

// Every live thread of the process by its id: read often while a process works, the latest reading
// of each id covers the threads that end before the work does (less their last moments).
inline void ReadThreadSleeps(pid_t pid, std::map<long, TThreadSleeps>& into) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        TThreadSleeps t;
        bool read = false;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) t.Name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("voluntary_ctxt_switches:")) {
                t.Sleeps = std::stol(line.substr(line.find(':') + 1));
                read = true;
            }
        }
        if (read) into[std::stol(task.path().filename().string())] = t;
    }
}

}  // namespace sorrel
