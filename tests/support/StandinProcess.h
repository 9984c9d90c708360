// Starts a stand-in program as a real child process, waits for its "listening ADDRESS:PORT" line and
// stops it with SIGTERM by its pid when the guard goes, also when a test fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorrel::test {

class TStandinProcess {
public:
    TStandinProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // A test that dies (a crash, a signal) takes its stand-in with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        const std::string line = readLine(std::chrono::seconds(10));
        const std::string prefix = "listening ";
        const size_t colon = line.rfind(':');
        if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
            Stop();
            throw std::runtime_error("stand-in did not start: " + line);
        }
        Address = line.substr(prefix.size(), colon - prefix.size());
        Port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
    ~TStandinProcess() { Stop(); }
    TStandinProcess(const TStandinProcess&) = delete;
    TStandinProcess& operator=(const TStandinProcess&) = delete;

    // Sends SIGTERM and waits; the exit status (-1 when it did not exit normally).
    int Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
        return exitCode_;
    }
    pid_t Pid() const { return pid_; }

    std::string Address;
    uint16_t Port = 0;

private:
    std::string readLine(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int exitCode_ = -1;
};

// Runs a program to its end and gives its exit status (for argument checks).
inline int RunToExit(const std::string& program, const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sorrel::test
