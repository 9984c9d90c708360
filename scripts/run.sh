#!/usr/bin/env bash
# Builds a Release build and runs the transfer service, SorrelSrv, in the foreground with the user's data
# folder ($SORREL_DATA_DIR, else ~/.local/share/Sorrel). Ctrl-C stops it cleanly. Arguments go to SorrelSrv
# (--help lists them). As root the service refuses to run unless SORREL_ALLOW_ROOT=1 is set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
export SORREL_DATA_DIR="${SORREL_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Sorrel}"
echo "Built the service (build/SorrelSrv), libUpnp.so, the tools (build/tools/) and the stand-ins (build/standins/)."
echo "Starting SorrelSrv with the data folder $SORREL_DATA_DIR; Ctrl-C stops it."
exec build/SorrelSrv "$@"
