// A network namespace of the test's own with one veth pair whose first end carries the name the tool
// is set to use; every command of a runner made here runs inside it, never on the host's network.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tools/netsettings/NetworkBackend.h"

namespace orrin::test {

class TTestNamespace {
public:
    explicit TTestNamespace(std::string interfaceName)
        : interface_(std::move(interfaceName)), name_(newName()), runner_(name_) {
        if (geteuid() != 0) {
            reason_ = "making a network namespace needs root";
            return;
        }
        if (host_.Run({"ip", "netns", "add", name_}) != 0) {
            reason_ = "ip netns add failed";
            return;
        }
        made_ = true;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"ip", "-n", name_, "link", "add", "veth0", "type", "veth", "peer",
                                       "name", "veth1"},
              {"ip", "-n", name_, "link", "set", "veth0", "name", interface_},
              {"ip", "-n", name_, "link", "set", interface_, "up"},
              {"ip", "-n", name_, "link", "set", "veth1", "up"}})
            if (host_.Run(step) != 0) {
                reason_ = "setting up the veth pair failed";
                return;
            }
        ready_ = true;
    }
    ~TTestNamespace() {
        if (made_) host_.Run({"ip", "netns", "delete", name_});
    }
    TTestNamespace(const TTestNamespace&) = delete;
    TTestNamespace& operator=(const TTestNamespace&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Reason() const { return reason_; }
    const std::string& Name() const { return name_; }

    // The output of a command run inside the namespace.
    std::string Output(std::vector<std::string> arguments) {
        std::string out;
        Runner().Run(arguments, &out);
        return out;
    }

    // Runs every command through "ip netns exec NAME".
    class TRunner : public ICommandRunner {
    public:
        explicit TRunner(std::string ns) : ns_(std::move(ns)) {}
        int Run(const std::vector<std::string>& arguments, std::string* output) override {
            std::vector<std::string> inside = {"ip", "netns", "exec", ns_};
            inside.insert(inside.end(), arguments.begin(), arguments.end());
            ++runs;
            return process_.Run(inside, output);
        }
        std::atomic<int> runs{0};

    private:
        std::string ns_;
        TProcessRunner process_;
    };
    TRunner& Runner() { return runner_; }

private:
    static std::string newName() {
        static std::atomic<int> counter{0};
        return "sorrel-orrin-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }

    std::string interface_;
    std::string name_;
    std::string reason_;
    bool made_ = false, ready_ = false;
    TProcessRunner host_;
    TRunner runner_;
};

}  // namespace orrin::test
