/*
 * Debug-only bookkeeping behind the waiting rules: two per-thread counters, of shared locks held
 * and of open outer-lock sections, which the lock and section types raise and lower. Two checks
 * abort the process when a wait starts while the matching counter is nonzero. A Release build
 * compiles none of this.
 */
#include "platform/WaitRules.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

// Present when the program is built with a sanitizer: the stack of the offending wait.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace sorrel {

namespace {

// thread_local, so each thread checks only its own holds and the counters need no locking.
thread_local int sharedHeld = 0;
thread_local int outerHeld = 0;

}  // namespace

void NoteSharedLock(int change) {
    sharedHeld += change;
}

int SharedLocksHeld() {
    return sharedHeld;
}

void AssertMayWait(const char* what) {
    if (sharedHeld == 0) return;
    std::fprintf(stderr, "[Sorrel] %s while holding %d shared lock(s): nothing may wait under them\n", what,
                 sharedHeld);
    // The weak declaration leaves this address null when no sanitizer runtime is linked, so the
    // stack is printed only when that runtime is there.
    if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
    std::abort();
}

void NoteOuterLock(int change) {
    outerHeld += change;
}

void AssertMayWaitForInner(const char* what) {
    if (outerHeld == 0) return;
    std::fprintf(stderr, "[Sorrel] %s in a section of the download list's lock that never waits for one\n",
                 what);
    if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
    std::abort();
}

}  // namespace sorrel

#endif
