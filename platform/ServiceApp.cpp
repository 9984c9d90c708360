#include "platform/ServiceApp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Files.h"

namespace sorrel {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string errorText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The exclusive lock of a pid file, unless another process holds it so. Whoever asks whether the file
// is held takes a shared lock for a moment (ReadLockedPidFile); that must not make a starting process
// think another one runs, so a shared holder is waited out for a while.
bool lockUnlessHeld(int fd) {
    constexpr int kTries = 2000;  // about two seconds of 1 ms pauses
    for (int i = 0; i < kTries; ++i) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // A process holding it exclusively keeps even a shared lock out.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
        ::flock(fd, LOCK_UN);
        ::usleep(1000);
    }
    return false;
}

}  // namespace

TStopSignals::TStopSignals() {
    const sigset_t set = stopSet();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd_.Reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

TStopSignals::~TStopSignals() {
    fd_.Reset();
    const sigset_t set = stopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool TStopSignals::Pending() {
    if (signal_ != 0) return true;
    if (!fd_) return false;
    signalfd_siginfo info{};
    if (::read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        signal_ = static_cast<int>(info.ssi_signo);
    return signal_ != 0;
}

bool TStopSignals::Wait(int timeoutMs) {
    if (Pending() || !fd_) return Pending();
    pollfd entry{fd_.Get(), POLLIN, 0};
    ::poll(&entry, 1, timeoutMs);
    return Pending();
}

TPidFile::~TPidFile() {
    if (!fd_) return;
    ::unlink(path_.c_str());
    fd_.Reset();  // the lock goes with the descriptor
}

bool TPidFile::Acquire(const std::string& path, std::string& error) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errorText(("Cannot make the folder of the pid file " + folder.string()).c_str(), errno);
        return false;
    }
    TUniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        error = errorText(("Cannot open the pid file " + path).c_str(), errno);
        return false;
    }
    if (!lockUnlessHeld(fd.Get())) {
        const pid_t other = ReadLockedPidFile(path);
        error = "SorrelSrv is already running" +
                (other > 0 ? " (process " + std::to_string(other) + ")" : "") + "; its pid file is " + path;
        return false;
    }
    path_ = path;
    fd_ = std::move(fd);
    if (!Rewrite()) {
        error = errorText(("Cannot write the pid file " + path).c_str(), errno);
        fd_.Reset();
        return false;
    }
    return true;
}

bool TPidFile::Rewrite() {
    if (!fd_) return false;
    if (::ftruncate(fd_.Get(), 0) != 0 || ::lseek(fd_.Get(), 0, SEEK_SET) != 0) return false;
    return WriteAll(fd_.Get(), std::to_string(::getpid()) + "\n");
}

std::string ServiceFolderLockFile(const std::string& dataDir) {
    return dataDir + "/SorrelSrv.lock";
}

pid_t ReadLockedPidFile(const std::string& path) {
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return 0;
    // A file nobody holds locked is left over from a process that ended.
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return 0;
    char text[32] = {};
    const ssize_t n = ::read(fd.Get(), text, sizeof text - 1);
    if (n <= 0) return 0;
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

bool TDaemon::Detach(std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errorText("pipe", errno);
        return false;
    }
    TUniqueFd readEnd(fds[0]);
    TUniqueFd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        error = errorText("fork", errno);
        return false;
    }
    if (child > 0) {
        writeEnd.Reset();
        char ready = 0;
        ssize_t n;
        do
            n = ::read(readEnd.Get(), &ready, 1);
        while (n < 0 && errno == EINTR);
        ::_exit(n == 1 && ready == 1 ? 0 : 1);
    }
    readEnd.Reset();
    ::setsid();
    if (::chdir("/") != 0) {
        // The folder only matters for relative paths, which the service does not use.
    }
    TUniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null) {
        ::dup2(null.Get(), STDIN_FILENO);
        ::dup2(null.Get(), STDOUT_FILENO);
        // stderr stays: the debug sink writes there only when asked to.
    }
    readyPipe_ = std::move(writeEnd);
    return true;
}

void TDaemon::Ready() {
    if (!readyPipe_) return;
    const char ready = 1;
    ssize_t n;
    do
        n = ::write(readyPipe_.Get(), &ready, 1);
    while (n < 0 && errno == EINTR);
    readyPipe_.Reset();
}

bool RefuseRoot() {
    if (::geteuid() != 0) return false;
    const char* allow = std::getenv("SORREL_ALLOW_ROOT");
    return allow == nullptr || std::strcmp(allow, "1") != 0;
}

}  // namespace sorrel
