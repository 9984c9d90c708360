// Small helpers shared by the client's side-by-side benchmarks: a timed child program, medians, and an
// application that notes the longest single event the window thread handled.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace sorrel::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the program with its output thrown away; milliseconds from start to exit, -1 when it failed.
inline double TimeProgram(const std::vector<std::string>& argv) {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = Ms(Clock::now() - t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// Times every event the window thread handles at the top level.
class TTimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto t0 = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        Longest = std::max(Longest, Ms(Clock::now() - t0));
        --depth_;
        return handled;
    }
    double Longest = 0;

private:
    int depth_ = 0;
};

}  // namespace sorrel::bench
