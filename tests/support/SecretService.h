// A private Secret Service for tests: a session bus of its own (dbus-daemon) with gnome-keyring-daemon
// on it, its login collection unlocked, its files in a temporary folder. While the object lives,
// DBUS_SESSION_BUS_ADDRESS points at that bus. Make it before anything in the process first connects
// to the session bus (Qt and libsecret keep their first connection), e.g. as a static object of the
// test file. Nothing of the desktop's own keyring is touched, and both daemons end with the test
// process even when it is killed.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TestServers.h"

namespace sorrel::test {

class TSecretService {
public:
    TSecretService() {
        try {
            const fs::path bus = dir_ / "bus";
            for (const char* sub : {"run", "home", "data"})
                fs::create_directories(dir_ / sub);
            fs::permissions(dir_ / "run", fs::perms::owner_all);
            // A bus of our own that starts no service on demand: a call that came before our keyring
            // daemon would otherwise start the desktop's own (locked, in the real home folder).
            WriteFile(dir_ / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" +
                          bus.string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                          "<allow own=\"*\"/></policy></busconfig>\n");
            const std::vector<std::string> home = {"HOME=" + (dir_ / "home").string(),
                                                   "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                                   "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
            bus_ = spawn(
                {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                home, "", dir_ / "dbus.log");
            if (!waitFor([&] { return fs::exists(bus); })) {
                fail("no session bus");
                return;
            }
            address_ = "unix:path=" + bus.string();
            setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
            // The unlock password comes on standard input.
            WriteFile(dir_ / "unlock", "sorrel");
            keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                             home, dir_ / "unlock", dir_ / "keyring.log");
            // Ready once the default collection (the unlocked login keyring) is there: a store right
            // after the daemon first answers can still fail.
            const auto answers = [&] {
                return RunProgram({"dbus-send", "--session", "--print-reply",
                                   "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                                  dir_ / "alias.log") == 0 &&
                       ReadFile(dir_ / "alias.log").find("/collection/login") != std::string::npos;
            };
            if (!waitFor(answers))
                fail("gnome-keyring-daemon did not answer: " + ReadFile(dir_ / "keyring.log"));
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    ~TSecretService() {
        stop(keyring_);
        stop(bus_);
    }
    TSecretService(const TSecretService&) = delete;
    TSecretService& operator=(const TSecretService&) = delete;

    // Empty when the store runs, else why not (for a skip message).
    const std::string& Unavailable() const { return unavailable_; }

private:
    // A daemon that gets SIGTERM when the thread that started it ends (the test process's main thread).
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const fs::path& input, const fs::path& log) {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    template <class Check>
    static bool waitFor(Check check) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (check()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void fail(const std::string& why) {
        unavailable_ = why.empty() ? "the secret service did not start" : why;
    }

    TempFolder dir_;
    pid_t bus_ = -1, keyring_ = -1;
    std::string address_;
    std::string unavailable_;
};

}  // namespace sorrel::test
