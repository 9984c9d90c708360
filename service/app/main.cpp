// SorrelSrv: the transfer service program. Runs in the foreground until SIGTERM, SIGINT, SIGHUP or the
// client's stop command; --daemon detaches first. The install and uninstall switches write or remove the
// user service unit and end.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/CommonFunc.h"
#include "platform/Process.h"
#include "platform/ServiceApp.h"
#include "service/app/IEDownloadClass.h"
#include "service/app/SorrelServiceUnit.h"

namespace {

// Printed to stdout for -h or --help (exit 0), and to stderr after a command line parseArguments
// rejects (exit 2).
constexpr const char kUsage[] =
    "Usage: SorrelSrv [--daemon] [--pid-file FILE]\n"
    "       SorrelSrv /install | /uninstall\n"
    "Runs the Sorrel transfer service until it is stopped (SIGTERM, SIGINT or the client's stop command).\n"
    "  --daemon         detach into the background; returns once the service runs\n"
    "  --pid-file FILE  keep the process id in FILE too (it is always in the data folder's SorrelSrv.lock)\n"
    "  /install         install as a systemd user service, /uninstall removes it\n"
    "The data folder is $SORREL_DATA_DIR when set. As root the service runs only with SORREL_ALLOW_ROOT=1.\n";

// The parsed command line. PidFile stays empty unless a pid file is named, and an empty one means
// no extra pid file is written.
struct TArguments {
    bool Install = false;
    bool Uninstall = false;
    bool Daemon = false;
    bool Help = false;
    std::string PidFile;
};

// The switches of the service framework ("/install", "-install", any case) and our own.
bool isSwitch(std::string_view arg, std::string_view name) {
    // One leading "--", "/" or "-" is dropped, then the rest is compared case-insensitively with
    // name, which must be lower case. "/Install", "-INSTALL" and "--install" all match "install";
    // a bare "install" does not.
    if (arg.starts_with("--"))
        arg.remove_prefix(2);
    else if (arg.starts_with('/') || arg.starts_with('-'))
        arg.remove_prefix(1);
    else
        return false;
    if (arg.size() != name.size()) return false;
    for (size_t i = 0; i < arg.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(arg[i])) != name[i]) return false;
    return true;
}

bool parseArguments(int argc, char** argv, TArguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (isSwitch(arg, "install")) {
            out.Install = true;
        } else if (isSwitch(arg, "uninstall")) {
            out.Uninstall = true;
        } else if (arg == "--daemon") {
            out.Daemon = true;
        } else if (arg == "-h" || arg == "--help") {
            out.Help = true;
        } else if (arg == "--pid-file" && i + 1 < argc) {
            out.PidFile = argv[++i];
        } else if (arg.starts_with("--pid-file=")) {
            out.PidFile = std::string(arg.substr(11));
        } else {
            std::fprintf(stderr, "SorrelSrv: unknown argument \"%s\"\n", argv[i]);
            return false;
        }
    }
    if (out.PidFile.empty() && (out.Install || out.Uninstall || out.Help)) return true;
    return !(out.Install && out.Uninstall);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sorrel;
    TArguments args;
    if (!parseArguments(argc, argv, args)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Checked before the install and uninstall switches too, so those also end with 1 when
    // RefuseRoot answers true.
    if (RefuseRoot()) {
        std::fputs(
            "SorrelSrv: refusing to run as root; the service runs as the desktop user "
            "(set SORREL_ALLOW_ROOT=1 to allow it).\n",
            stderr);
        return 1;
    }
    std::string error;
    if (args.Install || args.Uninstall) {
        const bool done = args.Install ? InstallService(ProgramFile(), error) : UninstallService(error);
        if (!done) {
            std::fprintf(stderr, "SorrelSrv: %s\n", error.c_str());
            return 1;
        }
        std::printf("SorrelSrv: %s\n",
                    args.Install ? ("installed as " + UserUnitFile()).c_str() : "uninstalled");
        return 0;
    }
    if (!InitDataPaths(error)) {
        std::fprintf(stderr, "SorrelSrv: cannot use the data folder: %s\n", error.c_str());
        return 1;
    }

    // Before any thread starts, so every thread inherits the blocked stop signals.
    TStopSignals signals;
    if (!signals.Valid()) {
        std::fputs("SorrelSrv: cannot watch the stop signals\n", stderr);
        return 1;
    }
    TDaemon daemon;
    if (args.Daemon && !daemon.Detach(error)) {
        std::fprintf(stderr, "SorrelSrv: cannot detach: %s\n", error.c_str());
        return 1;
    }
    // One service per data folder: two would take each other's tasks and write the same files. The
    // folder's lock is the service's pid file, so the services of other folders run beside it.
    TPidFile folderLock;
    // A failure here ends the program before any service is built, so a second service on the same
    // data folder exits with 1.
    if (!folderLock.Acquire(ServiceFolderLockFile(DataPaths().DataDir), error)) {
        std::fprintf(stderr, "SorrelSrv: the data folder %s is in use by another service: %s\n",
                     DataPaths().DataDir.c_str(), error.c_str());
        return 1;
    }
    TPidFile pidFile;
    if (!args.PidFile.empty() && !pidFile.Acquire(args.PidFile, error)) {
        std::fprintf(stderr, "SorrelSrv: %s\n", error.c_str());
        return 1;
    }

    // The service builds its core from this factory. When Core() gives null, no start lines are
    // printed.
    TSorrelService service([] { return std::make_unique<TIEDownloadFile>(); });
    if (TIEDownloadFile* core = service.Core()) {
        if (!core->StartError().empty())
            std::fprintf(stderr, "SorrelSrv: the UDP port could not be bound (%s); running without it\n",
                         core->StartError().c_str());
        std::fprintf(stderr, "SorrelSrv: running, data folder %s, UDP port %u\n", core->DataDir().c_str(),
                     static_cast<unsigned>(core->BoundPort()));
    }
    // Reached only when every step above has succeeded; each failure before it returns 1.
    daemon.Ready();
    // Blocks until the service loop ends. On return the locals are destroyed in reverse order, so
    // the service object goes before pidFile, folderLock, daemon and signals.
    service.ServiceExecute([&signals] { return signals.Pending(); }, signals.Fd());
    return 0;
}
