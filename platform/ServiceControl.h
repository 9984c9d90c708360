// Control of the transfer service, in place of a service manager. "Installed" means a systemd user unit
// file ($XDG_CONFIG_HOME/systemd/user/<name>.service) whose ExecStart names the program. With a running
// systemd user manager the unit is started and stopped through `systemctl --user`; without one (and
// always in tests) the program is started detached, in a session of its own, with its pid in a pid
// file of the data folder's own ($XDG_RUNTIME_DIR/<name>-<folder key>.pid, else the temporary folder),
// and stopped by a signal to that pid.
//
// The service always runs as the user who asks. A process counts as the service only when it is this
// user's, its /proc/<pid>/exe is the installed program and it is the service of this control's data
// folder (it holds the folder's instance lock, or it is the process this control started for the
// folder): services of other data folders are never taken, asked or stopped. Nothing is ever signalled
// by name alone.
// Programs run with an argument list, never through a shell. Failures are silent: false or state 1.
// Not thread-safe per object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sorrel {

enum ServiceState : int {
    ssNotInstalled = 0,
    ssUnknown = 1,
    ssStopped = 2,
    ssStartPending = 3,
    ssStopPending = 4,
    ssRunning = 5,
    ssContinuePending = 6,
    ssPausePending = 7,
    ssPaused = 8,
};

struct TServiceControlOptions {
    std::string ServiceName = "SorrelService";
    std::string Description = "VarroSorrel网络通讯服务";
    // Folder of the unit file; empty: $XDG_CONFIG_HOME/systemd/user.
    std::string UnitDir;
    // Folder of the pid file; empty: $XDG_RUNTIME_DIR, else the temporary folder.
    std::string RuntimeDir;
    // The data folder whose service this is; empty: $SORREL_DATA_DIR. Without one only the process
    // this control started counts.
    std::string DataDir;
    // Auto: systemd when a user manager answers on $XDG_RUNTIME_DIR/systemd/private, unless the
    // environment sets SORREL_SERVICE_DETACHED=1.
    enum class Mode { Auto, Systemd, Detached } Manager = Mode::Auto;
};

class TServiceControl {
public:
    explicit TServiceControl(TServiceControlOptions options = {});

    bool IsInstalled() const;
    // The installed program's path; empty when not installed.
    std::string InstalledProgram() const;
    ServiceState QueryState() const;
    // Writes the unit for an absolute program path (a path with control characters is refused).
    // An existing unit is replaced.
    bool Install(const std::string& programPath);
    // True when the unit is exactly what Install would write now for the program (the same program
    // and the same data folder).
    bool IsInstalledAs(const std::string& programPath) const;
    bool Uninstall();
    // True also when the service already runs. In detached mode it returns once the program has been
    // executed (or failed to be).
    bool Start();
    // Asks the service to stop (SIGTERM, or systemctl stop without waiting); true when the request was
    // taken, or when not installed.
    bool Stop();
    // The pid of the data folder's running service; 0 when none.
    pid_t RunningPid() const;
    const std::string& DataDir() const { return options_.DataDir; }

    bool UsesSystemd() const { return systemd_; }
    std::string UnitFile() const;
    std::string PidFile() const;

private:
    pid_t pidFromFile() const;
    std::string unitText(const std::string& programPath) const;
    bool startDetached(const std::string& program);
    TServiceControlOptions options_;
    bool systemd_ = false;
};

// True when a process of this user runs the given program (by full path when the name holds a "/",
// else by the executable's file name, ignoring case).
bool IsProcessRunning(const std::string& exeName);

// This user's processes whose executable is exactly the given program.
std::vector<pid_t> FindOwnProcessesOf(const std::string& programPath);

// This user's process of the given program that holds the data folder's instance lock (the service of
// that folder); 0 when none.
pid_t ServiceOfDataFolder(const std::string& programPath, const std::string& dataDir);

// Ends the service of the data folder (ServiceOfDataFolder) when it is still there: waits up to
// graceMs for it to go by itself, then sends SIGTERM and waits up to termMs, then SIGKILL. Services of
// other data folders, even of the same program, are left alone. True when it is gone at the end (also
// when none ran).
bool EndServiceOf(const std::string& programPath, const std::string& dataDir, int graceMs, int termMs);

// Starts a program with an argument list (argv[0] an absolute path) in a session of its own, with
// standard input and output on /dev/null, not as this process's child. Its pid, or -1 when it could
// not be executed.
pid_t SpawnDetached(const std::vector<std::string>& argv);

// Runs a program with an argument list and waits up to the limit; its exit code, -1 on failure or
// time-out (the child is then killed by its pid). Output goes to *output when given, else nowhere.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

}  // namespace sorrel
