#!/usr/bin/env bash
# Runs a command while every core is kept busy, so a test that leans on the machine's speed shows itself:
#   scripts/busy.sh ctest --test-dir build-test -j 8
# One busy loop per core (BUSY_WORKERS overrides the count). The loops are this script's own children and
# are stopped by their ids on every way out: the command ends, the script is interrupted or terminated.
# The exit status is the command's. The load average at the end goes to stderr, for the run's record.
set -uo pipefail
if [ $# -eq 0 ]; then
    echo "usage: $0 command [argument...]" >&2
    exit 2
fi

workers=${BUSY_WORKERS:-$(nproc)}
busy=()
command_pid=

stop_all() {
    [ -n "$command_pid" ] && kill -TERM "$command_pid" 2>/dev/null && wait "$command_pid" 2>/dev/null
    command_pid=
    if [ ${#busy[@]} -gt 0 ]; then
        kill "${busy[@]}" 2>/dev/null
        wait "${busy[@]}" 2>/dev/null
    fi
    busy=()
}
trap 'echo "busy.sh: $workers busy loops; load average at the end: $(cut -d" " -f1-3 /proc/loadavg)" >&2; stop_all' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

for ((i = 0; i < workers; ++i)); do
    yes >/dev/null &
    busy+=("$!")
done

# The command runs in the background so a signal to this script is acted on at once (a foreground child
# would delay the trap until it ended); its standard input is kept.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit "$status"
