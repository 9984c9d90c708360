#!/usr/bin/env bash
# Builds and tests with both compilers, so neither drifts: a Debug build with GCC and the address and
# undefined-behaviour sanitizers, then a plain Release build with clang that also runs each fuzz target
# once over its seeds. Warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
gcc_build=${SORREL_TEST_BUILD:-build-test}
clang_build=${SORREL_TEST_CLANG_BUILD:-build-test-clang}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export SORREL_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen

# The compilers are chosen when a folder is first configured; a folder keeps its own after that.
CC=gcc CXX=g++ cmake -S . -B "$gcc_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORREL_SANITIZE=ON \
    -DSORREL_WERROR=ON "${launcher[@]}"
cmake --build "$gcc_build"
ctest --test-dir "$gcc_build" --output-on-failure -j "$(nproc)"

CC=clang CXX=clang++ cmake -S . -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORREL_FUZZ=ON \
    -DSORREL_WERROR=ON "${launcher[@]}"
cmake --build "$clang_build"
ctest --test-dir "$clang_build" --output-on-failure -j "$(nproc)"
