#!/usr/bin/env bash
# Builds a Release build and starts the desktop client, Sorrel (build/Sorrel). The client brings up the
# transfer service, build/SorrelSrv, when it does not run yet, and both use the user's data folder
# ($SORREL_DATA_DIR, else ~/.local/share/Sorrel). The client needs a desktop session (X11 or Wayland).
# Arguments go to the client (a sorrel:// link opens the new-task dialog with it; -m starts in the tray).
#   scripts/run.sh [ARGS...]             the client (and with it the service)
#   scripts/run.sh --service [ARGS...]   only SorrelSrv, in the foreground (Ctrl-C stops it; --help)
# As root the service refuses to run unless SORREL_ALLOW_ROOT=1 is set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The product only: the tests and benchmarks are scripts/test.sh's to build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORREL_TESTS=OFF -DSORREL_BENCH=OFF
cmake --build build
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
