// ServiceApp: what the service program needs of the system in place of a service control manager:
// the stop signals, a pid file that also keeps a second copy from running, and detaching into the
// background.
//
// Thread rules: TStopSignals must be made on the main thread before any other thread starts, so every
// later thread inherits the blocked mask and the signals reach only its descriptor. Nothing raises;
// failures come back as false with a text.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

namespace sorrel {

// SIGTERM, SIGINT and SIGHUP, blocked and read through a signalfd, so no thread is ever interrupted in
// a system call and the loop that polls it decides when to stop.
class TStopSignals {
public:
    TStopSignals();
    // Unblocks the signals again.
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    bool Valid() const { return fd_.Valid(); }
    // Readable while a stop signal waits to be read, for a loop that polls it with other descriptors.
    int Fd() const { return fd_.Get(); }
    // True once a stop signal arrived; reads without waiting.
    bool Pending();
    // The signal that arrived, 0 while none.
    int Signal() const { return signal_; }
    // Waits up to timeoutMs for a signal; true when one is pending.
    bool Wait(int timeoutMs);

private:
    TUniqueFd fd_;
    int signal_ = 0;
};

// A pid file held with an exclusive lock for the life of the object; removed when it is released.
class TPidFile {
public:
    TPidFile() = default;
    ~TPidFile();
    TPidFile(const TPidFile&) = delete;
    TPidFile& operator=(const TPidFile&) = delete;

    // Creates the folder when missing (mode 0700), locks the file and writes this process's id. False
    // when another process holds it (its id in the text) or the file cannot be made.
    bool Acquire(const std::string& path, std::string& error);
    // Writes the id again (after detaching, the id changed).
    bool Rewrite();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    TUniqueFd fd_;
};

// The instance lock the service holds in its data folder (one service per folder), also its pid file: it
// holds the id of the process that holds it.
std::string ServiceFolderLockFile(const std::string& dataDir);

// The process id written in a pid file that a live process still holds locked; 0 otherwise.
pid_t ReadLockedPidFile(const std::string& path);

// Detaching: the caller forks; the parent waits until the child reports ready (or fails) and exits
// with 0 or 1, so whoever started the program knows the service runs when it returns.
class TDaemon {
public:
    TDaemon() = default;
    TDaemon(const TDaemon&) = delete;
    TDaemon& operator=(const TDaemon&) = delete;

    // Forks and returns in the child only (new session, standard streams on /dev/null, folder "/").
    // False with a text when the fork failed; the parent never returns.
    bool Detach(std::string& error);
    // Tells the waiting parent that the start succeeded.
    void Ready();

private:
    TUniqueFd readyPipe_;
};

// True when the process runs with root's rights and the environment does not allow it
// (SORREL_ALLOW_ROOT=1).
bool RefuseRoot();

}  // namespace sorrel
