#!/usr/bin/env bash
# Builds a Release build and runs the product.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
if [ -x build/service/SorrelSrv ]; then
    exec build/service/SorrelSrv "$@"
fi
echo "Built the shared libraries, libUpnp.so, the tools (build/tools/: Tollet, Orrin, Lumbry, Caskel, Wendle),"
echo "the stand-ins (build/standins/) and the benchmarks (build/bench/)."
echo "The transfer service (SorrelSrv) is not part of this build yet; once it is, this command starts it."
