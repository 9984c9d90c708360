#include "platform/CrashPoint.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace sorrel {

void CrashPoint(const char* moment) {
    // Read at each call, not cached: a forked crash test names its moment after the fork. The points
    // are few and far between (a finish, an add), so the look-up costs nothing that shows.
    const char* const wanted = std::getenv("SORREL_CRASH_AT");
    if (wanted == nullptr || std::strcmp(wanted, moment) != 0) return;
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

void SlowSyncPoint() {
    const char* const file = std::getenv("SORREL_SLOW_SYNC_FILE");
    if (file == nullptr) return;
    std::ifstream in(file);
    long ms = 0;
    if (!(in >> ms) || ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace sorrel
