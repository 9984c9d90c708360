// Network namespaces that a test makes itself, for peers that must not run on the machine's own network
// (a UPnP gateway). Names are unique per process and call, so parallel test processes never collide;
// the namespace is deleted when the object goes, also when the test fails. Making one needs root (or
// CAP_SYS_ADMIN): NetNamespacesAvailable tells a test to skip, with the reason.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sorrel::test {

// True when a namespace can be made here; otherwise `why` says what failed.
bool NetNamespacesAvailable(std::string* why);

class NetNamespace {
public:
    // Makes the namespace with its loopback up; throws std::runtime_error when it cannot.
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }
    // Runs "ip -n NAME args..."; throws with the command's output when it fails.
    void Ip(const std::vector<std::string>& args) const;
    // The command line that runs a program inside: "ip netns exec NAME" + argv.
    std::vector<std::string> ExecArgv(const std::vector<std::string>& argv) const;
    // Runs fn on a thread of this process that has entered the namespace (threads it starts are in it
    // too) and waits for it. Throws when the thread cannot enter.
    void RunInside(const std::function<void()>& fn) const;

private:
    std::string name_;
};

// Runs a command to its end; returns its exit status and puts its output into `output`.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace sorrel::test
