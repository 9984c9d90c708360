// Applying the address, mask, gateway and DNS servers to one interface. Two backends: NetworkManager
// (nmcli) when it runs, else iproute2 and a resolver file, which only root may change.
//
// Failure contract: Apply first reads what the interface has now, then runs its commands one after the
// other by argument list (never a shell), stops at the first that fails and says which; it reports
// success only when every command exited 0 and the resolver file was replaced. After a failure it puts
// the previous addresses, routes and settings back and says whether that worked; the resolver file is
// replaced last and atomically, so it is never left half-written. Apply blocks: call it from a worker
// thread, never from the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/netsettings/NetworkValues.h"

namespace orrin {

// Runs a program to its end. The exit status, or -1 when it could not be started or did not exit.
class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;
    virtual int Run(const std::vector<std::string>& arguments, std::string* output = nullptr) = 0;
};

// posix_spawnp with stdin from /dev/null; stdout captured when asked, stderr kept.
class TProcessRunner : public ICommandRunner {
public:
    int Run(const std::vector<std::string>& arguments, std::string* output = nullptr) override;
};

struct TApplyResult {
    bool Ok = false;
    std::string FailedStep;  // the command line or file that failed; empty on success
    bool Restored = false;   // after a failure: the previous state is back
    bool Changed = false;    // after a failure: something had been changed (and Restored says if undone)
};

class INetworkBackend {
public:
    virtual ~INetworkBackend() = default;
    virtual TApplyResult Apply(const TNetworkValues& values) = 0;
};

// nmcli: the interface's active connection gets the manual address, gateway (metric 1) and DNS pair,
// then is brought up again so they take effect.
class TNmcliBackend : public INetworkBackend {
public:
    TNmcliBackend(ICommandRunner& runner, std::string interfaceName)
        : runner_(runner), interface_(std::move(interfaceName)) {}
    TApplyResult Apply(const TNetworkValues& values) override;

private:
    bool Restore(const std::string& connection, const std::vector<std::string>& saved);

    ICommandRunner& runner_;
    std::string interface_;
};

// ip: the interface's IPv4 addresses are replaced by the one given, the default route goes through
// the gateway with metric 1, and the resolver file is replaced by the two name servers.
class TIproute2Backend : public INetworkBackend {
public:
    TIproute2Backend(ICommandRunner& runner, std::string interfaceName, std::string resolverFile)
        : runner_(runner), interface_(std::move(interfaceName)), resolverFile_(std::move(resolverFile)) {}
    TApplyResult Apply(const TNetworkValues& values) override;

private:
    struct TState {
        std::vector<std::vector<std::string>> Addresses, Routes;  // the commands that add them again
    };
    bool Read(TState& state, std::string& failedStep);
    bool Restore(const TState& state);

    ICommandRunner& runner_;
    std::string interface_;
    std::string resolverFile_;
};

// True when NetworkManager answers that it runs.
bool NetworkManagerRuns(ICommandRunner& runner);

// Replaces a file's content crash-safely (temporary file in the same folder, fsync, rename), keeping
// the old file's permissions; false when any step fails (the old file then stays as it was).
bool ReplaceFile(const std::string& fileName, const std::string& content);

}  // namespace orrin
