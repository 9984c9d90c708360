#include "platform/CrashPoint.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sorrel {

void CrashPoint(const char* moment) {
    // Read at each call, not cached: a forked crash test names its moment after the fork. The points
    // are few and far between (a finish, an add), so the look-up costs nothing that shows.
    const char* const wanted = std::getenv("SORREL_CRASH_AT");
    if (wanted == nullptr || std::strcmp(wanted, moment) != 0) return;
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

}  // namespace sorrel
