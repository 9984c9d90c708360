// A stand-in for the service program in the service-control tests: waits for a signal and ends by
// it, or ignores SIGTERM when FAKE_SERVICE_IGNORE_TERM=1 (a service that does not stop). With
// FAKE_SERVICE_LOCK set it holds that file locked with its id in it, as the service holds its data
// folder's instance lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main() {
    const char* ignore = std::getenv("FAKE_SERVICE_IGNORE_TERM");
    if (ignore != nullptr && std::strcmp(ignore, "1") == 0) signal(SIGTERM, SIG_IGN);
    if (const char* lock = std::getenv("FAKE_SERVICE_LOCK")) {
        const int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
        const std::string id = std::to_string(getpid()) + "\n";
        if (write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) return 1;
    }
    for (;;)
        pause();
}
