#!/usr/bin/env bash
# Fuzzes one target, or every target, for a given time each:  fuzz/run.sh [TARGET|all] [SECONDS]
# Builds the targets with clang in $SORREL_FUZZ_BUILD (default build-fuzz). New inputs go to
# <build>/fuzz-work/TARGET (the seeds in fuzz/corpus/TARGET stay as they are); an input that breaks a
# target is written to <build>/fuzz-findings/ and makes the script fail. FUZZ_JOBS runs that many
# processes per target (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-1}
build=${SORREL_FUZZ_BUILD:-build-fuzz}

# A new folder builds only what fuzzing needs; an existing one (such as the clang test build) keeps its
# other settings.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DSORREL_FUZZ=ON >/dev/null
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DSORREL_FUZZ=ON -DSORREL_TESTS=OFF -DSORREL_BENCH=OFF >/dev/null
fi
if [ "$target" = all ]; then
    cmake --build "$build" --target fuzzers
    targets=$(cd fuzz/corpus && ls)
else
    cmake --build "$build" --target "$target"
    targets=$target
fi

findings="$build/fuzz-findings"
mkdir -p "$findings"
failed=()
for t in $targets; do
    work="$build/fuzz-work/$t"
    mkdir -p "$work"
    echo "== $t for ${seconds}s"
    # Without -jobs one process fuzzes; with it, the logs go to fuzz-<n>.log in the work folder.
    extra=()
    [ "$jobs" -gt 1 ] && extra=(-jobs="$jobs" -workers="$jobs")
    if ! (cd "$work" && "$OLDPWD/$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$OLDPWD/$findings/$t-" "${extra[@]}" . "$OLDPWD/fuzz/corpus/$t"); then
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Findings in $findings from: ${failed[*]}"
    exit 1
fi
