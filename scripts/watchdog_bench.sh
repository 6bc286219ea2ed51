#!/usr/bin/env bash
# The watchdog's rest after the last command, per model, at rest and with every other CPU
# busy: min / median / max in ms of the time from a command's output write to the first
# write of the stop that follows it, read from the sim trace (the goal: 400 to 510 ms).
#   scripts/watchdog_bench.sh [--quick] [--samples N] [--binary PATH] [--models 0101,0301]
#                             [--rt-priority N] [--load-cpus N] [--cpu N] [--json FILE]
# Uses build/rcnode (built when missing); --binary measures another build (an older one,
# for before against after). The load is one busy loop per CPU but one, started and ended
# by the script for each model and bounded in time (--load-cpus N: N loops, say twice the
# CPUs for a machine more than full; --cpu N: the daemon and the loops on CPU N alone, a
# board whose every CPU is busy). --rt-priority N runs the daemons with
# RCNODE_WATCHDOG_RT_PRIORITY=N (the service's setting). --quick is the short form CI runs:
# two models, two samples of each condition; it proves that everything runs and checks no
# figure.
set -euo pipefail
cd "$(dirname "$0")/.."

samples=30
binary=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) samples=2; args+=(--models "0101,0301") ;;
    --samples) samples=$2; shift ;;
    --binary) binary=$(realpath "$2"); shift ;;
    --models|--json|--rt-priority|--load-cpus|--cpu) args+=("$1" "$2"); shift ;;
    *) echo "usage: scripts/watchdog_bench.sh [--quick] [--samples N] [--binary PATH] [--models LIST] [--rt-priority N] [--load-cpus N] [--cpu N] [--json FILE]" >&2
       exit 2 ;;
  esac
  shift
done

if [ -z "$binary" ]; then
  if [ ! -x build/rcnode ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)" --target rcnode
  fi
  binary=$(realpath build/rcnode)
fi
if ! command -v mosquitto >/dev/null || ! command -v mosquitto_pub >/dev/null; then
  echo "watchdog_bench: needs mosquitto and mosquitto_pub (scripts/install-deps.sh)" >&2
  exit 1
fi
exec python3 scripts/watchdog_bench.py --binary "$binary" --samples "$samples" "${args[@]}"
