// A stand-in for the service program in the service-control tests: waits for a signal and ends by
// it, or ignores SIGTERM when FAKE_SERVICE_IGNORE_TERM=1 (a service that does not stop).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
    const char* ignore = std::getenv("FAKE_SERVICE_IGNORE_TERM");
    if (ignore != nullptr && std::strcmp(ignore, "1") == 0) signal(SIGTERM, SIG_IGN);
    for (;;)
        pause();
}
