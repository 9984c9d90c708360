// TClientRun: one run of the real Sorrel program with an environment of its own; its debug lines are
// read from its standard error, and it is ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/channel/MainFormMessages.h"
#include "platform/SingleInstance.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {

// One run of the client with its own environment; its debug lines are read from stderr.
class TClientRun {
public:
    TClientRun(const std::vector<std::string>& env, const std::vector<std::string>& args) {
        std::vector<std::string> argvText{SORREL_PROGRAM};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
    }
    ~TClientRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }
    // True when a line holding the text came before the limit.
    bool WaitLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines.push_back(line);
                if (line.find(text) != std::string::npos) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            ssize_t n = read(err_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit code, or -1 when it did not end normally within the limit.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        int status = 0;
        const bool ended = test::PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }
    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string buffer_;
};

// Ends the running client of a runtime folder the way another program may: close-now (WM_CLOSE with
// 10/10) over its instance socket. True when the client took the message.
inline bool CloseClientNow(const std::string& runtimeDir) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir);
    TInstanceConnection connection;
    if (!connection.Connect("TSorrelMainForm", 5000)) return false;
    TInstanceMessage message;
    message.Msg = WM_CLOSE;
    message.WParam = 10;
    message.LParam = 10;
    return connection.Send(message, 5000).has_value();
}

}  // namespace sorrel
