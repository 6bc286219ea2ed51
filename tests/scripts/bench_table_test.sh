#!/usr/bin/env bash
# scripts/bench_table.py on small runs of one figure: the goal met or not in one run's
# table, the median [min–max] over several runs (odd and even counts), before beside after.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
table() { python3 "$src/scripts/bench_table.py" "$@"; }

run() {  # name value floor
  printf '{"load_avg": [0.5], "rows": [{"section": "broker", "name": "latency p50", "unit": "us", "value": %s, "floor": %s, "goal": "ratio<=1.10"}]}\n' \
    "$2" "$3" >"$work/$1.json"
}
run a 100 100
run b 300 100
run c 200 100
run d 110 100

out=$(table "$work/a.json")
grep -qF "| broker | latency p50 | us | 100 | 100 | 1 | ratio<=1.10 | yes |" <<<"$out" || fail "a met goal: $out"
out=$(table "$work/c.json")
grep -qF "| 200 | 100 | 2 | ratio<=1.10 | **no** |" <<<"$out" || fail "a missed goal: $out"
out=$(table "$work/d.json")
grep -qF "| 110 | 100 | 1.1 | ratio<=1.10 | yes |" <<<"$out" || fail "a goal met at its bound: $out"

out=$(table --runs "$work/a.json" "$work/b.json" "$work/c.json")
grep -qF "| broker | latency p50 | us | 200 [100–300] | 100 [100–100] | 2 [1–3] | ratio<=1.10 |" <<<"$out" ||
  fail "three runs: $out"
out=$(table "$work/a.json" "$work/b.json" -- "$work/c.json" "$work/d.json")
grep -qF "| broker | latency p50 | us | 200 [100–300] | 155 [110–200] | 2 [1–3] | 1.55 [1.1–2] | ratio<=1.10 |" <<<"$out" ||
  fail "two runs beside two: $out"
status=0
table "$work/a.json" -- >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "nothing after -- gave status $status"
echo "bench_table: all cases behave"
