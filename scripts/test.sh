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
ctest --test-dir "$gcc_build" --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORREL_FUZZ=ON -DSORREL_UNITY=ON \
    -DSORREL_WERROR=ON "${launcher[@]}"
cmake --build "$clang_build"
ctest --test-dir "$clang_build" --output-on-failure -j "$jobs"
