/*
 * Runs the ip tool as a child program through RunCommand, whose output goes to a temporary file
 * and is read back. The constructor adds a uniquely named namespace and brings its loopback up,
 * the destructor deletes it. RunInside enters the namespace on a thread of its own and carries any
 * exception back to the caller.
 */
#include "support/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "support/TestServers.h"

namespace sorrel::test {
namespace {

// Atomic so names made on several threads at once still differ: with pid 4312,
// "sorrel-probe-4312-0", then "...-1".
std::atomic<int> counter{0};

std::string uniqueName(const std::string& tag) {
    return "sorrel-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    TempFolder dir;
    const fs::path log = dir / "out.txt";
    const int status = RunProgram(argv, log);
    if (output != nullptr) *output = ReadFile(log);
    return status;
}

bool NetNamespacesAvailable(std::string* why) {
    const std::string name = uniqueName("probe");
    std::string output;
    if (RunCommand({"ip", "netns", "add", name}, &output) != 0) {
        if (why != nullptr) *why = "cannot make a network namespace here (needs root): " + output;
        return false;
    }
    // The probe's namespace is deleted at once; that command's result is not checked.
    RunCommand({"ip", "netns", "del", name});
    return true;
}

NetNamespace::NetNamespace(const std::string& tag) : name_(uniqueName(tag)) {
    std::string output;
    if (RunCommand({"ip", "netns", "add", name_}, &output) != 0)
        throw std::runtime_error("ip netns add " + name_ + " failed: " + output);
    // A throwing constructor runs no destructor, so the namespace made above is deleted here
    // before the exception goes on.
    try {
        Ip({"link", "set", "lo", "up"});
    } catch (...) {
        RunCommand({"ip", "netns", "del", name_});
        throw;
    }
}

NetNamespace::~NetNamespace() {
    RunCommand({"ip", "netns", "del", name_});
}

void NetNamespace::Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (RunCommand(argv, &output) != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        throw std::runtime_error(line + "failed: " + output);
    }
}

std::vector<std::string> NetNamespace::ExecArgv(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void NetNamespace::RunInside(const std::function<void()>& fn) const {
    std::exception_ptr failure;
    // setns moves only the calling thread, so a fresh thread enters the namespace and the caller's
    // thread stays on the machine's network.
    std::thread inside([&] {
        try {
            const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open namespace " + name_);
            const int entered = setns(fd, CLONE_NEWNET);
            // Closed before the check, so the descriptor is not kept when entering fails.
            close(fd);
            if (entered != 0) throw std::runtime_error("cannot enter namespace " + name_);
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Joined before `failure` is read, so the thread's write to it is complete.
    inside.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace sorrel::test
