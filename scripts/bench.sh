#!/usr/bin/env bash
# Benchmarks rcnode against a floor measured in the same run, and prints one table.
#   scripts/bench.sh [--quick] [--out DIR] [--other-build DIR]
# Builds Release in build-bench/, then runs the in-process benchmarks (Google Benchmark),
# the daemon through a real broker beside a bare subscriber, and a fleet of daemons on
# one broker. Writes DIR/bench.json (default build-bench/results) so that two runs can be
# compared: scripts/bench_table.py OLD.json NEW.json. --quick is the short form CI runs:
# it proves that everything still runs and checks no figure. --other-build measures
# another tree's Release build (its DIR/rcnode and DIR/bench/bench_inprocess, an older
# version, for before against after) with this tree's broker harness and floor.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
out=build-bench/results
other=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    --other-build) other=$(realpath "$2"); shift ;;
    *) echo "usage: scripts/bench.sh [--quick] [--out DIR] [--other-build DIR]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh
# -O2: g++ 12 at -O3 raises a false -Wrestrict inside libstdc++.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
  -DRCNODE_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target rcnode bench_inprocess bench_broker
mkdir -p "$out"
inprocess=build-bench/bench/bench_inprocess
if [ -n "$other" ]; then
  inprocess=$other/bench/bench_inprocess
  export RCNODE_BENCH_BINARY=$other/rcnode
fi

if [ $quick -eq 1 ]; then
  inproc_args=(--benchmark_min_time=0.05)
  latency_args=(--commands 50 --burst 1000 --idle-s 1 --settle-s 0 --rounds 1 --stream-scale 0.1)
  fleet_args=(--daemons 3 --seconds 4)
else
  inproc_args=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
  latency_args=()
  fleet_args=()
fi

echo "== in-process" >&2
"$inprocess" "${inproc_args[@]}" --benchmark_out="$out/inprocess.json" \
  --benchmark_out_format=json >/dev/null 2>"$out/inprocess.log"
echo "== one daemon through a broker" >&2
build-bench/bench/bench_broker latency "${latency_args[@]}" --json "$out/broker.json"
echo "== fleet" >&2
build-bench/bench/bench_broker fleet "${fleet_args[@]}" --json "$out/fleet.json"
echo "== fleet, bridged (daemons on an edge broker, the app side on a central one)" >&2
build-bench/bench/bench_broker fleet "${fleet_args[@]}" --bridged 1 --json "$out/fleet_bridged.json"

python3 scripts/bench_table.py --merge "$out" >"$out/bench.json"
python3 scripts/bench_table.py "$out/bench.json" | tee "$out/bench.md"
