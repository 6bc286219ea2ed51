#!/usr/bin/env bash
# Builds rcnode and runs it on the simulated board, with a local root under ./sim-root.
# The log is followed on the terminal; the board's trace goes to sim-root/trace.jsonl.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target rcnode

export RCNODE_BACKEND=sim
export RCNODE_ROOT=${RCNODE_ROOT:-$PWD/sim-root}
export RCNODE_SIM_TRACE=${RCNODE_SIM_TRACE:-$RCNODE_ROOT/trace.jsonl}
export RCNODE_STARTUP_PAUSE_S=${RCNODE_STARTUP_PAUSE_S:-1}
export RCNODE_THREAD_DELAY_S=${RCNODE_THREAD_DELAY_S:-1}
export RCNODE_TELEMETRY_DELAY_S=${RCNODE_TELEMETRY_DELAY_S:-2}
mkdir -p "$RCNODE_ROOT"
# A car 0101 unless the root already holds an ID.
[ -e "$RCNODE_ROOT/Deviceld.txt" ] || printf 'RC010100000001\n' >"$RCNODE_ROOT/Deviceld.txt"
[ -e "$RCNODE_ROOT/version.conf" ] || printf 'sim-1.0.0\n' >"$RCNODE_ROOT/version.conf"

echo "root: $RCNODE_ROOT   log: $RCNODE_ROOT/log/log.log   trace: $RCNODE_SIM_TRACE"
build/rcnode "$@" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null' INT TERM EXIT
for _ in $(seq 50); do [ -e "$RCNODE_ROOT/log/log.log" ] && break; sleep 0.1; done
tail -n +1 -F "$RCNODE_ROOT/log/log.log" --pid=$pid 2>/dev/null || true
wait $pid
