// ServiceProcess: the real SorrelSrv program started with a data folder, a registry and a pid file of
// its own, its output in a log file; stopped by its process id only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sorrel::test {

class ServiceProcess {
public:
    // Extra arguments go after the pid file switch; another build of the program may be named. `extraEnv`
    // entries ("NAME=value") go to the child's environment alone, in place of the test process's own
    // for the same names: no setenv in a test whose other threads may read the environment. Without
    // `pidFileSwitch` the program keeps its pid where it does by default.
    ServiceProcess(const std::filesystem::path& root, std::vector<std::string> extra = {},
                   const std::string& program = SORREL_SRV, const std::vector<std::string>& extraEnv = {},
                   bool pidFileSwitch = true)
        : root_(root) {
        std::filesystem::create_directories(root / "data");
        std::vector<std::string> env = {
            "SORREL_DATA_DIR=" + (root / "data").string(),
            "SORREL_REGISTRY_DIR=" + (root / "registry").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "SORREL_ALLOW_ROOT=1",
        };
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        const auto given = [&env](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            for (const std::string& e : env)
                if (e.starts_with(name)) return true;
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e)
            if (!given(*e)) env.push_back(*e);
        // A service started again on the same folder appends to the same log: its own lines begin here.
        std::error_code noLog;
        const auto logSize = std::filesystem::file_size(Log(), noLog);
        logStart_ = noLog ? 0 : size_t(logSize);
        std::vector<std::string> argv = {program};
        if (pidFileSwitch) argv.insert(argv.end(), {"--pid-file", PidFile()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = spawn(argv, env, Log());
    }
    ~ServiceProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string DataDir() const { return (root_ / "data").string(); }
    std::string PidFile() const { return (root_ / "SorrelSrv.pid").string(); }
    std::string Log() const { return (root_ / "service.log").string(); }
    pid_t Pid() const { return pid_; }
    std::string LogText() const {
        std::ifstream in(Log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void Signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Waits up to `limit` for the process to end; true with its wait status.
    bool WaitExit(std::chrono::milliseconds limit, int& status) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the service's log says it runs (its port is bound and saved); false when it ended
    // or the time ran out (the limit only ends a start that never comes: a busy machine starts a
    // sanitizer build slowly).
    bool WaitRunning(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Only this process's line: an earlier run's on the same folder says nothing of this one's port.
            const std::string log = LogText();
            if (log.size() > logStart_ && log.find("SorrelSrv: running", logStart_) != std::string::npos)
                return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
        return pid;
    }

    std::filesystem::path root_;
    pid_t pid_ = -1;
    size_t logStart_ = 0;
};

}  // namespace sorrel::test
