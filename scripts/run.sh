#!/usr/bin/env bash
# Builds what it runs (Release, in build/) and starts the desktop client, Sorrel (build/Sorrel). The
# client brings up the transfer service, build/SorrelSrv, when it does not run yet, and both use the
# user's data folder ($SORREL_DATA_DIR, else ~/.local/share/Sorrel). The client needs a desktop session (X11 or Wayland).
# Arguments go to the client (a sorrel:// link opens the new-task dialog with it; -m starts in the tray).
#   scripts/run.sh [ARGS...]             the client (and with it the service)
#   scripts/run.sh --service [ARGS...]   only SorrelSrv, in the foreground (Ctrl-C stops it; --help)
# As root the service refuses to run unless SORREL_ALLOW_ROOT=1 is set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
    # As in scripts/test.sh: clones of the tree share the cached objects.
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
# Only what the command runs: the service and the port-mapping library it loads, and for the client
# the client too. The tests and benchmarks are scripts/test.sh's to build; scripts/screenshots.sh
# builds its program in the same folder, so nothing here turns off what it needs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
targets=(SorrelSrv Upnp)
[ "${1:-}" = "--service" ] || targets+=(Sorrel)
cmake --build build --target "${targets[@]}"
export SORREL_DATA_DIR="${SORREL_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Sorrel}"
mkdir -p "$SORREL_DATA_DIR"
if [ "${1:-}" = "--service" ]; then
    shift
    echo "Starting SorrelSrv with the data folder $SORREL_DATA_DIR; Ctrl-C stops it."
    exec build/SorrelSrv "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No desktop session (DISPLAY or WAYLAND_DISPLAY) to show the client in." >&2
    echo "Start it inside one, or run only the service: scripts/run.sh --service" >&2
    exit 1
fi
echo "Starting Sorrel with the data folder $SORREL_DATA_DIR; it starts SorrelSrv when needed."
exec build/Sorrel "$@"
