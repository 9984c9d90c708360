// Named moments at which a kill would hurt most (between two files of a finish, between a list line and
// its index...). Crash tests of whole programs name one in SORREL_CRASH_AT; the process then kills
// itself with SIGKILL the first time it reaches that moment, exactly as a power cut would stop it there.
// Unset (always, outside tests) a crash point costs one look-up of the environment.
#pragma once

namespace sorrel {

// Kills the process with SIGKILL when SORREL_CRASH_AT names this moment.
void CrashPoint(const char* moment);

// A slow disk for stall tests: while the file that SORREL_SLOW_SYNC_FILE names exists, each data file
// sync first sleeps the milliseconds written in it. Tests create and remove the file when they choose.
void SlowSyncPoint();

}  // namespace sorrel
