// Name lookups that nobody has to wait for. The system resolver (getaddrinfo) blocks its thread until the
// name server answers or gives up, and cannot be interrupted; these lookups run on c-ares, whose sockets
// the calling thread polls together with a wake-up descriptor, so a caller that no longer wants the answer
// (a stopped task, a closed dialog) frees the thread at once.
//
// Thread rules: every function may be called from any thread; a lookup blocks only the thread that asks.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace sorrel {

struct TNameLookup {
    enum class TStatus { Ok, NotFound, TimedOut, Abandoned, Failed };
    TStatus Status = TStatus::Failed;
    std::vector<uint32_t> Addresses;  // IPv4 in network byte order, in the order the answer gave them
    std::string Error;                // why, when Status is not Ok
};

// The IPv4 addresses of `name`; a dotted address answers itself. Blocks until the answer, until
// `timeoutMs` has passed, or until `abandonFd` (an eventfd or pipe the caller signals; -1 for none)
// becomes readable. The descriptor is polled, never read, so its owner sees the signal too.
TNameLookup LookupIPv4(const std::string& name, uint32_t timeoutMs, int abandonFd = -1);
// The same, abandoned as soon as `stop` is requested.
TNameLookup LookupIPv4(const std::string& name, uint32_t timeoutMs, std::stop_token stop);

// Process-wide: the name servers every lookup asks ("127.0.0.1:5353" or several, comma separated);
// empty for the system's own (/etc/resolv.conf). False, with nothing changed, for a list c-ares does not
// understand. The programs set it from their settings at start and on reload.
bool SetNameServers(const std::string& servers);
std::string NameServers();

}  // namespace sorrel
