#!/usr/bin/env bash
# Builds the service's and common's test programs with ThreadSanitizer (clang, -O1, in build-tsan) and
# runs them: a data race fails the test that shows it, with both stacks in its output. Only those
# suites: the threads that share state live there, and the Qt client's suites would double the time.
# Extra arguments go to ctest (e.g. -R TaskManager).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${SORREL_TSAN_BUILD:-build-tsan}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
export SORREL_LOOPBACK_ONLY=1
jobs=$(nproc)
if [ "$jobs" -lt 4 ]; then jobs=4; fi

# Debug keeps the lock rule's asserts; -O1 keeps the run near a plain build's speed. GCC 12 refuses
# the thread fences the code uses under -Werror with this sanitizer, so clang builds it.
flags="-fsanitize=thread -O1 -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORREL_SANITIZE=OFF \
    -DSORREL_BENCH=OFF -DSORREL_FUZZ=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread "${launcher[@]}"
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(\(service\|common\)_[A-Za-z0-9]*Test\): .*/\1/p' | sort -u)
cmake --build "$build" --target "${targets[@]}"

# A report fails its program (exit 66); the run goes on to the end so every report is seen.
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1 exitcode=66}
# Only the built suites: the others are listed as not built.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '_NOT_BUILT$' "$@"
