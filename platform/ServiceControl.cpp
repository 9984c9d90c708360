/*
 * Installs, queries, starts and stops the service either through `systemctl --user` or as a
 * detached process tracked by a pid file, picking the mode once in the constructor. The unit file
 * is the single record of installation: InstalledProgram reads its ExecStart back, and every other
 * call starts from that path. A process counts as the service only when this user's process list
 * shows it running exactly that program, checked through runsProgram before any id is trusted or
 * signalled. SpawnDetached and RunProgram are the two fork paths: one double-forks and reports the
 * grandchild's id over a pipe, the other captures output under a deadline.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/Process.h"
#include "platform/ServiceApp.h"
#include "platform/ShellFolders.h"

namespace sorrel {
namespace {

using Clock = std::chrono::steady_clock;

// Only an absolute value is taken; an unset, empty or relative variable gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] == '/') ? std::string(v) : fallback;
}

// Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above, as in UTF-8
// names, pass.
bool hasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// ExecStart quoting: double quotes, with backslash, quote and the specifier sign escaped.
std::string quoteExec(const std::string& path) {
    // Example: `/x/a"b%` becomes `"/x/a\"b%%"`, which unquoteExec turns back into the same path.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    return out + "\"";
}

// Returns empty unless the text is wrapped in double quotes, so an unquoted ExecStart reads as not
// installed.
std::string unquoteExec(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return {};
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        // The `i + 2` bound keeps the closing quote out of reach: an escape that would consume it
        // is kept as a plain character.
        if (c == '\\' && i + 2 < text.size())
            c = text[++i];
        else if (c == '%' && i + 2 < text.size() && text[i + 1] == '%')
            ++i;
        out.push_back(c);
    }
    return out;
}

std::string lowerBase(const std::string& path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
    std::string base = path.substr(path.rfind('/') + 1);
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
    return base;
}

// A successful connect to the manager's private socket is taken as proof that a systemd user
// manager runs.
bool userManagerRuns() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    const std::string path = std::string(runtime) + "/systemd/private";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps room for the terminating zero, which the zeroed address already supplies.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Guards every use of a process id: it must be this user's process and its executable must be
// exactly the program.
bool runsProgram(pid_t pid, const std::string& program) {
    const std::vector<pid_t> own = FindOwnProcessesOf(program);
    return std::find(own.begin(), own.end(), pid) != own.end();
}

// A key of the data folder for file names (FNV-1a, 64 bits): the same in every build of the programs.
std::string folderKey(const std::string& dataDir) {
    // Equal folder paths give equal keys; the result is always 16 lowercase hex digits,
    // zero-padded.
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : dataDir) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Returns true as soon as the process no longer runs the program, false when the deadline passes
// with it still there.
bool waitGone(pid_t pid, const std::string& program, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!runsProgram(pid, program)) return true;
        if (Clock::now() >= deadline) return false;
        // A process that is not our child cannot be waited for; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TServiceControl::TServiceControl(TServiceControlOptions options) : options_(std::move(options)) {
    // With HOME unset the fallback starts at "/.config"; a set XDG_CONFIG_HOME wins either way.
    if (options_.UnitDir.empty()) {
        const char* home = std::getenv("HOME");
        options_.UnitDir =
            envOr("XDG_CONFIG_HOME", std::string(home != nullptr ? home : "") + "/.config") + "/systemd/user";
    }
    if (options_.RuntimeDir.empty()) options_.RuntimeDir = envOr("XDG_RUNTIME_DIR", TempDir());
    if (options_.DataDir.empty()) options_.DataDir = DataDirOverride();
    // Trailing slashes are dropped, keeping a lone "/", so "/data/" and "/data" give the same
    // folder key and the same lock file.
    while (options_.DataDir.size() > 1 && options_.DataDir.back() == '/')
        options_.DataDir.pop_back();
    switch (options_.Manager) {
        case TServiceControlOptions::Mode::Systemd:
            systemd_ = true;
            break;
        case TServiceControlOptions::Mode::Detached:
            systemd_ = false;
            break;
        case TServiceControlOptions::Mode::Auto: {
            const char* detached = std::getenv("SORREL_SERVICE_DETACHED");
            // Auto picks systemd only when detaching is not forced and the user manager answers.
            systemd_ = !(detached != nullptr && std::string(detached) == "1") && userManagerRuns();
            break;
        }
    }
}

std::string TServiceControl::UnitFile() const {
    return options_.UnitDir + "/" + options_.ServiceName + ".service";
}

std::string TServiceControl::PidFile() const {
    // Each data folder has its own, so the services of two folders never share one; in the shared
    // temporary folder the name carries the user too, so users never meet.
    std::string path = options_.RuntimeDir + "/" + options_.ServiceName;
    // Example: RuntimeDir "/run/user/1000" and a data folder give
    // "/run/user/1000/SorrelService-<16 hex>.pid"; without a data folder the key part is left out.
    if (!options_.DataDir.empty()) path.append("-").append(folderKey(options_.DataDir));
    if (options_.RuntimeDir == TempDir()) path.append("-").append(std::to_string(::getuid()));
    return path.append(".pid");
}

std::string TServiceControl::InstalledProgram() const {
    std::ifstream in(UnitFile());
    std::string line;
    while (std::getline(in, line)) {
        // Only the first ExecStart line counts; 10 is the length of the "ExecStart=" prefix.
        if (line.rfind("ExecStart=", 0) == 0) return unquoteExec(line.substr(10));
    }
    return {};
}

bool TServiceControl::IsInstalled() const {
    return !InstalledProgram().empty();
}

std::string TServiceControl::unitText(const std::string& programPath) const {
    std::ostringstream unit;
    unit << "[Unit]\nDescription=" << options_.Description << "\n\n[Service]\nType=simple\n";
    // The service manager does not pass on our environment: a data folder chosen by the variable must
    // reach the service too, or client and service would keep their data in two places.
    const std::string dataDir = DataDirOverride();
    // The whole "SORREL_DATA_DIR=…" assignment is quoted as one word, with the same escaping as
    // the program path.
    if (!dataDir.empty()) unit << "Environment=" << quoteExec("SORREL_DATA_DIR=" + dataDir) << "\n";
    unit << "ExecStart=" << quoteExec(programPath) << "\nRestart=no\n\n[Install]\nWantedBy=default.target\n";
    return unit.str();
}

bool TServiceControl::IsInstalledAs(const std::string& programPath) const {
    std::ifstream in(UnitFile(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The comparison is byte for byte against what Install would write now, so a changed
    // description, data folder or program path gives false, as does a missing file.
    return in && text.str() == unitText(programPath);
}

bool TServiceControl::Install(const std::string& programPath) {
    // Relative paths and paths holding control characters are refused before anything is written.
    if (programPath.empty() || programPath[0] != '/' || hasControl(programPath)) return false;
    std::error_code ignored;
    // An error here is ignored; if the folder is still missing, the atomic write fails and reports
    // it.
    std::filesystem::create_directories(options_.UnitDir, ignored);
    if (ReplaceFileAtomically(UnitFile(), unitText(programPath)) != 0) return false;
    if (systemd_) {
        // The systemctl exit codes are not checked; success depends only on the unit file being
        // written.
        RunProgram({"systemctl", "--user", "daemon-reload"}, 10000);
        RunProgram({"systemctl", "--user", "enable", options_.ServiceName + ".service"}, 10000);
    }
    return true;
}

bool TServiceControl::Uninstall() {
    // Not installed counts as already uninstalled.
    if (!IsInstalled()) return true;
    // The unit is disabled while its file still exists, and the manager reloads after the unlink
    // so it drops the unit.
    if (systemd_) RunProgram({"systemctl", "--user", "disable", options_.ServiceName + ".service"}, 10000);
    const bool removed = ::unlink(UnitFile().c_str()) == 0;
    if (systemd_) RunProgram({"systemctl", "--user", "daemon-reload"}, 10000);
    return removed;
}

pid_t TServiceControl::pidFromFile() const {
    std::ifstream in(PidFile());
    long pid = 0;
    // A file that is missing, unreadable, not a number or holds zero or a negative value gives 0.
    if (!(in >> pid) || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

pid_t TServiceControl::RunningPid() const {
    const std::string program = InstalledProgram();
    if (program.empty()) return 0;
    // The holder of the folder's instance lock; until a service just started takes it, the process
    // this control started for the folder.
    if (const pid_t holder = ServiceOfDataFolder(program, options_.DataDir)) return holder;
    const pid_t recorded = pidFromFile();
    // The recorded id is trusted only while it still runs the installed program, so an id reused
    // by another process is not taken.
    return recorded > 0 && runsProgram(recorded, program) ? recorded : 0;
}

ServiceState TServiceControl::QueryState() const {
    if (!IsInstalled()) return ssNotInstalled;
    if (!systemd_) return RunningPid() != 0 ? ssRunning : ssStopped;
    std::string out;
    RunProgram({"systemctl", "--user", "is-active", options_.ServiceName + ".service"}, 10000, &out);
    // The trailing newline of is-active is stripped before matching; anything unmatched, including
    // empty output after a failure or time-out, is ssUnknown.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    if (out == "active" || out == "reloading") return ssRunning;
    if (out == "activating") return ssStartPending;
    if (out == "deactivating") return ssStopPending;
    if (out == "inactive" || out == "failed") return ssStopped;
    return ssUnknown;
}

bool TServiceControl::Start() {
    const std::string program = InstalledProgram();
    if (program.empty()) return false;
    // A service already running counts as started, in either mode.
    if (RunningPid() != 0) return true;
    if (systemd_)
        return RunProgram({"systemctl", "--user", "start", options_.ServiceName + ".service"}, 30000) == 0;
    return startDetached(program);
}

bool TServiceControl::startDetached(const std::string& program) {
    const pid_t pid = SpawnDetached({program});
    if (pid <= 0) return false;
    // The pid file is replaced atomically with mode 0600; the result is false when that write
    // fails, even though the program was already spawned.
    return ReplaceFileAtomically(PidFile(), std::to_string(pid) + "\n", 0600) == 0;
}

pid_t SpawnDetached(const std::vector<std::string>& args) {
    if (args.empty()) return -1;
    int report[2];
    // O_CLOEXEC on both ends is what lets a successful exec close the pipe and signal success as
    // end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    // Everything the children use is made before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    // The first child starts a new session, forks once more, reports the grandchild's id and
    // exits; once it is reaped, the grandchild is no longer this process's child.
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            // A failed second fork is reported as -1, which the parent turns into -1.
            int32_t value = grandchild > 0 ? grandchild : -1;
            (void)!::write(report[1], &value, sizeof value);
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // Signals blocked here, such as the stop signals, would otherwise stay blocked in the
        // started program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv failed: errno follows the pid as the second value.
        int32_t error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // Reaps the first child so no zombie remains; EINTR only retries.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid comes first; a second value means the exec failed. End of file after the pid: the
    // program runs (its exec closed the pipe).
    int32_t values[2] = {0, 0};
    size_t got = 0;
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        // A 10-second wait with no data ends the read with whatever arrived.
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(report[0], reinterpret_cast<char*>(values) + got, sizeof values - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof values) break;
    }
    ::close(report[0]);
    // Success needs exactly one 4-byte value: 4 bytes then end of file means the exec ran; 8 bytes
    // means it failed; a non-positive id means the second fork failed.
    if (got != sizeof values[0] || values[0] <= 0) return -1;
    return values[0];
}

bool TServiceControl::Stop() {
    const std::string program = InstalledProgram();
    if (program.empty()) return true;
    // In systemd mode the request is queued without waiting, and the result is systemctl's exit
    // status.
    if (systemd_)
        return RunProgram({"systemctl", "--user", "stop", "--no-block", options_.ServiceName + ".service"},
                          10000) == 0;
    const pid_t pid = RunningPid();
    // In detached mode, no running service gives false, unlike the not-installed case.
    if (pid == 0) return false;
    return ::kill(pid, SIGTERM) == 0;
}

std::vector<pid_t> FindOwnProcessesOf(const std::string& programPath) {
    std::vector<pid_t> found;
    if (programPath.empty()) return found;
    for (const ProcessEntry& entry : ListOwnProcesses())
        if (entry.exePath == programPath) found.push_back(entry.pid);
    return found;
}

bool IsProcessRunning(const std::string& exeName) {
    // Example: "/opt/s/Sorrel" matches only that exact path, while "Sorrel" matches
    // "/usr/bin/sorrel" too.
    const bool byPath = exeName.find('/') != std::string::npos;
    const std::string wanted = lowerBase(exeName);
    for (const ProcessEntry& entry : ListOwnProcesses()) {
        if (byPath ? entry.exePath == exeName : lowerBase(entry.exePath) == wanted) return true;
    }
    return false;
}

pid_t ServiceOfDataFolder(const std::string& programPath, const std::string& dataDir) {
    if (programPath.empty() || dataDir.empty()) return 0;
    // The id comes from the lock file only while a live process holds its lock, and it must also
    // run the program.
    const pid_t pid = ReadLockedPidFile(ServiceFolderLockFile(dataDir));
    return pid > 0 && runsProgram(pid, programPath) ? pid : 0;
}

bool EndServiceOf(const std::string& programPath, const std::string& dataDir, int graceMs, int termMs) {
    const pid_t pid = ServiceOfDataFolder(programPath, dataDir);
    // A process that leaves within the grace period is never signalled.
    if (pid == 0 || waitGone(pid, programPath, graceMs)) return true;
    // Looked at again before each signal: the id is only ever sent to the same program of this user.
    if (runsProgram(pid, programPath)) ::kill(pid, SIGTERM);
    if (waitGone(pid, programPath, termMs)) return true;
    if (runsProgram(pid, programPath)) ::kill(pid, SIGKILL);
    // After SIGKILL a fixed 2 seconds is allowed for the process to disappear.
    return waitGone(pid, programPath, 2000);
}

int RunProgram(const std::vector<std::string>& args, int timeoutMs, std::string* output) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    // The read end is close-on-exec, so the child's copy goes away on exec; its stdout copy made
    // by dup2 stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::dup2(out[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // A poll error other than EINTR ends reading without counting as a time-out.
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the child closed its stdout, usually on exit.
        if (n <= 0) break;
        if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // The child is killed only on time-out; otherwise waitpid waits for it to end.
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, or one killed on time-out, gives -1 rather than an exit code.
    if (timedOut || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace sorrel
