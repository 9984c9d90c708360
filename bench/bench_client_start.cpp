// The client's start, beside another Qt 6 Widgets program of Debian, both on one Xvfb display of the
// benchmark's own:
// - start to window shown: from the spawn to the X server mapping the program's first top-level window
//   (the window whose _NET_WM_PID is the program's pid), for Sorrel and for the other program;
// - start to shown and registered (Sorrel): until the running SorrelSrv's answer to the registration
//   reached the client (its session-state notice, logged by the client);
// - resident memory once idle: VmRSS a few seconds after the window was shown.
// The runs alternate which program goes first; medians are reported. The other program is httraqt (a
// Qt 6 Widgets front end of a website downloader, 2 MB), unless SORREL_BENCH_OTHER names another.
//
// Usage: bench_client_start [runs (default 7)] [idle seconds (default 3)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServiceProcess.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts the span between two steady-clock points into fractional milliseconds, so 1.5 ms apart
// yields 1.5 rather than a truncated 1.
double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Takes the vector by value so the caller's order is kept. An empty vector yields 0, which the
// ratio lines in main test for. An even count averages the middle two, so {4, 1, 3, 2} sorts to
// {1, 2, 3, 4} and gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts the child with stdin and stdout on /dev/null, and stderr on errFd when one is given. The
// env list replaces the whole environment, so the child sees only those strings. posix_spawn does
// no PATH search, so argv[0] must be a full path. Returns -1 when the start fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int errFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer into the caller's strings, which must outlive the posix_spawn call. Both
    // arrays end with the null entry that exec requires.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, so any nonzero result is mapped to -1,
    // which callers treat as not started.
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a program the benchmark started: SIGTERM, then SIGKILL after the limit; by its pid only.
void stop(pid_t pid, std::chrono::milliseconds limit = 10s) {
    // Non-positive pids are skipped because kill with 0 or -1 would signal a process group or
    // every process.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    // Polls with WNOHANG every 5 ms so the wait can give up at the deadline; either path reaps the
    // child.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The VmRSS value in /proc/<pid>/status is in kB. strtol parses it after the six-character prefix,
// skipping the padding spaces. Returns -1 when the file or the line is absent.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// An X server of the benchmark's own, on the first free display number from 90.
class TXvfb {
public:
    // Display numbers 90 to 129 are scanned, and a number with a socket or a lock file belongs to
    // another server. Only the first free number is tried: the break after the wait ends the scan
    // even when that Xvfb never answered, leaving connection_ null.
    TXvfb() {
        for (int n = 90; n < 130; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            display = ":" + std::to_string(n);
            pid_ = spawn({"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                         {"PATH=/usr/bin:/bin"}, -1);
            // Waits up to 10 s for the server's socket, then connects. A connection error means
            // the server is not accepting yet, so the loop retries after 10 ms.
            const auto deadline = Clock::now() + 10s;
            while (pid_ > 0 && Clock::now() < deadline) {
                if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    connection_ = xcb_connect(display.c_str(), nullptr);
                    if (xcb_connection_has_error(connection_) == 0) break;
                    xcb_disconnect(connection_);
                    connection_ = nullptr;
                }
                std::this_thread::sleep_for(10ms);
            }
            break;
        }
        if (connection_ == nullptr) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        // SubstructureNotify on the root delivers a MapNotify for every top-level window mapped,
        // which TakeMapOf depends on.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        // sizeof name - 1 leaves the terminating NUL out of the atom name's length. only_if_exists
        // is 0, so the atom is created if the server lacks it.
        const char name[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
        if (atom != nullptr) pidAtom_ = atom->atom;
        free(atom);
        xcb_flush(connection_);
    }
    ~TXvfb() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        stop(pid_);
    }
    // Both parts are needed: without the atom, TakeMapOf could never match a window to a pid.
    bool Ready() const { return connection_ != nullptr && pidAtom_ != XCB_ATOM_NONE; }
    // Polled beside the stderr pipe; it becomes readable when X events arrive.
    int Fd() const { return xcb_get_file_descriptor(connection_); }

    // Takes the queued events; true when one was the mapping of a window of the pid.
    bool TakeMapOf(pid_t pid) {
        bool mapped = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The high bit of response_type marks events delivered through SendEvent; masking it
            // lets those MapNotify events match as well.
            if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                // Override-redirect windows such as menus and tooltips are ignored, so only a
                // managed top-level window counts as shown.
                if (!map->override_redirect && windowPid(map->window) == pid) mapped = true;
            }
            free(event);
        }
        return mapped;
    }

    std::string display;

private:
    // Asks for one 32-bit CARDINAL of _NET_WM_PID. A window without the property, or with another
    // type, gives a value length other than 4 bytes and so -1, which never equals a spawned pid.
    pid_t windowPid(xcb_window_t window) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        pid_t pid = -1;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
            pid = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        free(reply);
        return pid;
    }

    pid_t pid_ = -1;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

// The optionals stay empty when that moment was not seen before the 30 s deadline; rssKiB stays -1
// until it is read.
struct TRun {
    std::optional<double> shownMs, registeredMs;
    long rssKiB = -1;
};

// Starts a program and waits for its window (and, when asked, for a line on its standard error).
TRun timeStart(TXvfb& x, const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& registeredLine, std::chrono::seconds idle) {
    TRun run;
    int err[2] = {-1, -1};
    // The pipe is made only when a line is awaited. O_CLOEXEC keeps the read end out of the child;
    // the dup2 onto descriptor 2 gives the child a copy without that flag.
    if (!registeredLine.empty() && pipe2(err, O_CLOEXEC) != 0) return run;
    // A pid of -1 matches no window, so this only discards queued events, including maps left from
    // the previous program.
    x.TakeMapOf(-1);  // drop what came before
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, env, err[1]);
    // The parent drops its write end so that read returns 0 once the child exits, instead of
    // waiting forever.
    if (err[1] >= 0) close(err[1]);
    if (pid <= 0) return run;
    std::string buffer;
    const auto deadline = start + 30s;
    while (Clock::now() < deadline && (!run.shownMs || (!registeredLine.empty() && !run.registeredMs))) {
        pollfd fds[2] = {{x.Fd(), POLLIN, 0}, {err[0], POLLIN, 0}};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // The timeout is at least 1 ms because a negative value would make poll wait without
        // limit. A timeout or error just loops back to the deadline check.
        if (poll(fds, err[0] >= 0 ? 2 : 1, std::max(left, 1)) <= 0) continue;
        // The clock is read right after poll wakes, so the X property round trips in TakeMapOf do
        // not inflate the measured time.
        const auto now = Clock::now();
        if (!run.shownMs && x.TakeMapOf(pid)) run.shownMs = msSince(start, now);
        // A hang-up without data still reaches read, which returns 0. The pipe is then closed and
        // polling continues on X alone.
        if (err[0] >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char chunk[4096];
            const ssize_t n = read(err[0], chunk, sizeof chunk);
            if (n <= 0) {
                close(err[0]);
                err[0] = -1;
                continue;
            }
            buffer.append(chunk, size_t(n));
            // The whole accumulated buffer is searched, so a line split across two reads is still
            // found.
            if (!run.registeredMs && buffer.find(registeredLine) != std::string::npos)
                run.registeredMs = msSince(start, now);
        }
    }
    // Memory is read only for a program whose window appeared, and only after the idle wait.
    if (run.shownMs) {
        std::this_thread::sleep_for(idle);
        run.rssKiB = residentKiB(pid);
    }
    stop(pid);
    if (err[0] >= 0) close(err[0]);
    return run;
}

// Each run gets its own HOME and XDG folders, so no settings carry over between starts.
// QT_QPA_PLATFORM=xcb puts Qt on the benchmark's X display.
std::vector<std::string> baseEnv(const TXvfb& x, const fs::path& home) {
    return {"DISPLAY=" + x.display,
            "HOME=" + home.string(),
            "PATH=/usr/bin:/bin",
            "QT_QPA_PLATFORM=xcb",
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "share").string(),
            "LANG=C.UTF-8"};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // The idle wait may be 0 seconds, whereas runs is at least 1.
    const auto idle = std::chrono::seconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 3);
    const std::string other =
        std::getenv("SORREL_BENCH_OTHER") ? std::getenv("SORREL_BENCH_OTHER") : "/usr/bin/httraqt";
    // Without the other program, its turns are skipped and counted as neither runs nor failures.
    const bool withOther = fs::exists(other);
    if (!withOther) std::printf("%s is missing (apt-get install httraqt): Sorrel only\n", other.c_str());

    // mkdtemp rewrites the X characters in place, so the array then holds the created folder's
    // path.
    char pattern[] = "/tmp/sorrel-bench-start-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    TXvfb x;
    if (!x.Ready()) {
        std::printf("no Xvfb display could be started\n");
        fs::remove_all(root);
        return 1;
    }
    int code = 0;
    {
        fs::create_directories(root / "service/data");
        // The client leaves the service running when it closes.
        std::ofstream(root / "service/data/Syscfg.ini") << "[NormalSet]\nAutoStopSrv=0\n";
        sorrel::test::ServiceProcess service(root / "service");
        if (!service.WaitRunning()) {
            std::printf("SorrelSrv did not start:\n%s\n", service.LogText().c_str());
            code = 1;
        } else {
            std::vector<double> sorrelShown, sorrelRegistered, otherShown, sorrelRss, otherRss;
            int failures = 0;
            for (int i = 0; i < runs; ++i) {
                for (int turn = 0; turn < 2; ++turn) {
                    // Sorrel goes first on even i and second on odd i. For example, i = 1 and turn
                    // = 0 give (true) == (false), which is false, so the other program starts
                    // first.
                    const bool sorrelTurn = (turn == 0) == (i % 2 == 0);
                    // Homes are named per run and program, for example home3s and home3o.
                    const fs::path home = root / ("home" + std::to_string(i) + (sorrelTurn ? "s" : "o"));
                    fs::create_directories(home / "run");
                    // Sets the runtime folder to 0700, the owner-only mode expected of
                    // XDG_RUNTIME_DIR.
                    fs::permissions(home / "run", fs::perms::owner_all);
                    std::vector<std::string> env = baseEnv(x, home);
                    TRun run;
                    if (sorrelTurn) {
                        // The shared-memory name includes this process's pid so that main can
                        // unlink the same name at its end.
                        env.insert(env.end(), {"SORREL_DATA_DIR=" + service.DataDir(),
                                               "SORREL_REGISTRY_DIR=" + (home / "registry").string(),
                                               std::string("SORREL_SERVICE_PROGRAM=") + SORREL_SRV,
                                               "SORREL_SERVICE_DETACHED=1", "SORREL_ALLOW_ROOT=1",
                                               "SORREL_DEBUG=1", "SORREL_LOOPBACK_ONLY=1",
                                               "SORREL_SHM_NAME=/sorrel-bench-" + std::to_string(getpid())});
                        run = timeStart(x, {SORREL_PROGRAM}, env, "client: session state", idle);
                        // A Sorrel run counts only when both the window and the session-state line
                        // were seen; otherwise it counts as a failure.
                        if (run.shownMs && run.registeredMs) {
                            sorrelShown.push_back(*run.shownMs);
                            // Shown-and-registered needs both events, so it takes the later one:
                            // shown at 420 ms and registered at 380 ms give 420.
                            sorrelRegistered.push_back(std::max(*run.shownMs, *run.registeredMs));
                            sorrelRss.push_back(double(run.rssKiB));
                        } else {
                            ++failures;
                        }
                    } else if (withOther) {
                        run = timeStart(x, {other}, env, "", idle);
                        if (run.shownMs) {
                            otherShown.push_back(*run.shownMs);
                            otherRss.push_back(double(run.rssKiB));
                        } else {
                            ++failures;
                        }
                    }
                }
            }
            std::printf(
                "runs: %d each, alternating first; idle %llds before the memory reading; failures: %d\n",
                runs, static_cast<long long>(idle.count()), failures);
            std::printf("%-44s %10s\n", "median", "value");
            std::printf("%-44s %8.1f ms\n", "Sorrel: start to window shown", median(sorrelShown));
            std::printf("%-44s %8.1f ms\n", "Sorrel: start to shown and registered",
                        median(sorrelRegistered));
            // Dividing by 1024 turns the KiB median into MiB.
            std::printf("%-44s %8.1f MiB\n", "Sorrel: resident memory once idle", median(sorrelRss) / 1024);
            if (withOther) {
                const std::string name = fs::path(other).filename().string();
                std::printf("%-44s %8.1f ms\n", (name + ": start to window shown").c_str(),
                            median(otherShown));
                std::printf("%-44s %8.1f MiB\n", (name + ": resident memory once idle").c_str(),
                            median(otherRss) / 1024);
                // Ratios are printed only when the other program has a positive median, which
                // needs at least one successful run, since an empty list's median is 0.
                if (median(otherShown) > 0)
                    std::printf("%-44s %8.2f\n", "ratio shown (Sorrel / other)",
                                median(sorrelShown) / median(otherShown));
                if (median(otherRss) > 0)
                    std::printf("%-44s %8.2f\n", "ratio memory (Sorrel / other)",
                                median(sorrelRss) / median(otherRss));
            }
            // Any failed start gives exit code 1, even though the medians are still printed.
            if (failures > 0) code = 1;
        }
    }
    ::shm_unlink(("/sorrel-bench-" + std::to_string(getpid())).c_str());
    // Removes every home folder and the service folder made under the temporary root.
    fs::remove_all(root);
    return code;
}
