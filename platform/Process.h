// The running program and the other processes of the same user, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>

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

// True when the process holds a UDP socket (IPv4 or IPv6) bound to the local port: the one a datagram
// to that port reaches. False when /proc cannot tell (another user's process, or it ended).
bool ProcessHoldsUdpPort(pid_t pid, uint16_t port);

}  // namespace sorrel
