#!/usr/bin/env bash
# Pictures of the client's windows, for a person to look at (not a test): builds the client, then runs it
# under a virtual X server (Xvfb) at 1x and 2x with a real SorrelSrv in a temporary folder and a few
# downloads from a local nginx, and writes PNGs of the main window, its block map and sources, a failed
# task's details, the new-task dialog and the conversion dialog of a previous version's data into OUT_DIR
# (default: screenshots/). Everything stays on 127.0.0.1.
#   scripts/screenshots.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${SORREL_BUILD:-build}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
# The picture program lives with the tests: turned on here, whatever an earlier configure of the same
# folder (scripts/run.sh's, an older one's with the tests off) left in its cache.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORREL_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target sorrel_screenshots SorrelSrv Upnp
out=${1:-screenshots}
mkdir -p "$out"
export SORREL_ALLOW_ROOT=1 SORREL_LOOPBACK_ONLY=1
unset QT_QPA_PLATFORM
for scale in 1 2; do
    QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2600x1800x24" \
        "$build/tests/sorrel_screenshots" "$out" "@${scale}x"
done
echo "Pictures in $out/"
