#!/usr/bin/env bash
# The watchdog in metres: builds rcnode and bench_stopping, then drives every model on the
# simulated world at full for 2 s and cuts its link (the app stops publishing; the broker
# dies), and prints per model the time and distance to standstill after the last command.
#   scripts/stopping_bench.sh [--quick] [bench_stopping options: --runs N --drive S --model KEY]
# --quick: one run of car 0101 with a 1 s drive (checks that it runs, not its figures).
set -euo pipefail
cd "$(dirname "$0")/.."
args=("$@")
if [ "${1:-}" = "--quick" ]; then
  args=(--runs 1 --drive 1 --model 0101)
fi
# The benchmarks' own build, as scripts/bench.sh makes it.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
  -DRCNODE_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target rcnode bench_stopping >/dev/null
RCNODE_BENCH_BINARY=$PWD/build-bench/rcnode exec build-bench/bench/bench_stopping "${args[@]}"
