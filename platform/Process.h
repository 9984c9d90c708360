// The running program and the other processes of the same user, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sorrel {

// Full path of the running program's executable; empty when /proc cannot tell.
std::string ProgramFile();

struct ProcessEntry {
    pid_t pid = 0;
    std::string exePath;  // the target of /proc/<pid>/exe, without a " (deleted)" mark
};

// Processes of the running user whose executable can be read, in increasing pid order. The name
// comes from /proc/<pid>/exe, never from comm (cut at 15 characters).
std::vector<ProcessEntry> ListOwnProcesses();

}  // namespace sorrel
