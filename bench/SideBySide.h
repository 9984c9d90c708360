// Helpers of the benchmarks that time whole programs side by side: a program run to its end with its
// own resource use, a CPU hog on every core that the benchmark makes itself, a file's SHA-1, and
// medians with their range.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/SHA1.h"

extern char** environ;

namespace sorrel::bench {

struct TProgramRun {
    double Wall = -1;  // seconds; -1 when the program failed
    double Cpu = 0;    // user + system seconds
    long PeakKiB = 0;  // the largest resident set
    long Sleeps = 0;   // voluntary context switches of all its threads: its wake-ups and hand-offs
};

// Runs argv to its end with its output thrown away; its own CPU time and peak memory come from wait4.
inline TProgramRun RunMeasured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    TProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    run.Cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.PeakKiB = usage.ru_maxrss;
    run.Sleeps = usage.ru_nvcsw;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        run.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// One busy process per core for as long as the object lives, so a run measures under a load the
// benchmark makes itself. The processes are stopped by their ids.
class TCpuHog {
public:
    explicit TCpuHog(bool on) {
        if (!on) return;
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Never outlives the benchmark, however it ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~TCpuHog() {
        for (pid_t pid : pids_)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            ::waitpid(pid, nullptr, 0);
    }
    TCpuHog(const TCpuHog&) = delete;
    TCpuHog& operator=(const TCpuHog&) = delete;

private:
    std::vector<pid_t> pids_;
};

// The SHA-1 of a whole file as 40 hexadecimal digits; empty when it cannot be read.
inline std::string FileSha1(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    TSHA1Context context;
    std::vector<uint8_t> buffer(1 << 20);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        context.Update(buffer.data(), size_t(n));
    ::close(fd);
    if (n < 0) return {};
    return SHA1DigestToHex(context.Final());
}

// Median, least and most of a series.
struct TSpread {
    double Median = 0, Min = 0, Max = 0;
};

inline TSpread Spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace sorrel::bench
