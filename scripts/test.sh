#!/usr/bin/env bash
# Builds and tests with both compilers, so neither drifts: a Debug build with GCC and the address and
# undefined-behaviour sanitizers, then a plain Release build with clang that also runs each fuzz target
# once over its seeds. Warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# No include runs back up a folder chain of service/ or client/ (ARCHITECTURE.md).
scripts/check-layers.sh
gcc_build=${SORREL_TEST_BUILD:-build-test}
clang_build=${SORREL_TEST_CLANG_BUILD:-build-test-clang}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Paths relative to the tree and the build folder left out of the key (debug information then
    # names the folder of the first build), so every clone of the tree shares the cached objects; the
    # sloppiness lets the units that read a precompiled header be cached at all.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
export SORREL_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen
# The suites mostly wait on their servers and processes: on a small machine, run more than one per core.
jobs=$(nproc)
if [ "$jobs" -lt 4 ]; then jobs=4; fi

# The compilers are chosen when a folder is first configured; a folder keeps its own after that.
# The benchmarks are built by the Release stage only: timings under the sanitizers would mean nothing.
CC=gcc CXX=g++ cmake -S . -B "$gcc_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORREL_SANITIZE=ON \
    -DSORREL_WERROR=ON -DSORREL_BENCH=OFF -DSORREL_UNITY=ON "${launcher[@]}"
cmake --build "$gcc_build"

CC=clang CXX=clang++ cmake -S . -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORREL_FUZZ=ON -DSORREL_UNITY=ON \
    -DSORREL_WERROR=ON "${launcher[@]}"
# The GCC suites leave the processors idle while they wait on their servers: the clang build fills that
# time, at a lower priority so the suites still get the processor whenever they ask. Its output goes to
# a log, shown once the suites are done, so the two do not interleave.
clang_log="$clang_build/build.log"
# In a session of its own, so the whole build (ninja and its compilers) can be stopped by its group.
setsid nice -n 10 cmake --build "$clang_build" >"$clang_log" 2>&1 &
clang_pid=$!
# A failed or interrupted run does not leave the build behind it.
trap 'kill -- -"$clang_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
gcc_status=0
ctest --test-dir "$gcc_build" --output-on-failure -j "$jobs" || gcc_status=$?
clang_status=0
wait "$clang_pid" || clang_status=$?
trap - EXIT INT TERM
echo "== clang build (ran beside the GCC suites) =="
cat "$clang_log"
if [ "$gcc_status" -ne 0 ]; then
    echo "The GCC stage's tests failed." >&2
    exit "$gcc_status"
fi
if [ "$clang_status" -ne 0 ]; then
    echo "The clang build failed." >&2
    exit "$clang_status"
fi
ctest --test-dir "$clang_build" --output-on-failure -j "$jobs"
