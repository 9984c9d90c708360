// Runs a test's body in a child process with a mount namespace of its own, so the test can mount small
// file systems (a full disk) without touching the machine's.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace sorrel::test {

// The child's exit code when the namespace or a mount could not be had: the test skips then.
constexpr int kCannotMount = 77;

// The body's result as the child's exit code; -1 when the child did not exit by itself. No thread may run
// in the calling process: it forks.
inline int RunWithPrivateMounts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kCannotMount);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A tmpfs of the given size ("64k", "8m") on an existing folder, inside the child.
inline bool MountSmallFileSystem(const std::string& folder, const std::string& size) {
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// An ext4 file system made in the image file with the given mkfs.ext4 options ("-I 128": no birth
// times), mounted through a loop device on an existing folder, inside the child. The loop device goes
// with the mount. False when the tools or a loop device are missing.
inline bool MountExt4Image(const std::string& image, const std::string& folder, const std::string& options) {
    const std::string make =
        "truncate -s 32M '" + image + "' && mkfs.ext4 -q -F " + options + " '" + image + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return false;
    return std::system(("mount -o loop '" + image + "' '" + folder + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace sorrel::test
