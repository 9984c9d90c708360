#!/usr/bin/env bash
# Fails on an arrow back up: an include from a folder of service/ or client/ to a folder before it in its
# chain (ARCHITECTURE.md). A folder's place is its rank below; a unit may include its own folder and the
# folders of a higher rank. The service's session/ and shares/ hang off app/: they share a rank, so
# neither includes the other, and no folder after them includes either.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
    case "$1" in
        service/app) echo 0 ;;
        service/session | service/shares) echo 1 ;;
        service/commands) echo 2 ;;
        service/manager) echo 3 ;;
        service/sources) echo 4 ;;
        service/task) echo 5 ;;
        service/peers) echo 6 ;;
        service/storage) echo 7 ;;
        client/app) echo 0 ;;
        client/window) echo 1 ;;
        client/dialogs) echo 2 ;;
        client/ui) echo 3 ;;
        client/ui/widgets) echo 4 ;;
        client/channel) echo 5 ;;
        client/links) echo 6 ;;
        client/legacy) echo 7 ;;
        *) echo "" ;;
    esac
}

faults=0
while IFS= read -r file; do
    folder=$(dirname "$file")
    mine=$(rank "$folder")
    if [ -z "$mine" ]; then
        echo "check-layers: $file is in a folder of no chain ($folder)" >&2
        faults=$((faults + 1))
        continue
    fi
    top=${folder%%/*}
    while IFS= read -r line; do
        target=$(sed -E 's/^[0-9]+:#include "([^"]+)".*/\1/' <<<"$line")
        theirs=$(rank "$(dirname "$target")")
        if [ -z "$theirs" ]; then
            echo "check-layers: $file:${line%%:*} includes $target, in a folder of no chain" >&2
            faults=$((faults + 1))
        elif [ "$(dirname "$target")" != "$folder" ] && [ "$theirs" -le "$mine" ]; then
            echo "check-layers: $file:${line%%:*} includes $target: an arrow back up" >&2
            faults=$((faults + 1))
        fi
    done < <(grep -nE "^#include \"$top/" "$file" || true)
done < <(git ls-files 'service/*.h' 'service/*.cpp' 'client/*.h' 'client/*.cpp')

if [ "$faults" -gt 0 ]; then
    echo "check-layers: $faults include(s) break the folders' chains" >&2
    exit 1
fi
echo "check-layers: every include follows its folder's chain"
