#!/usr/bin/env bash
# Builds rcnode and runs the whole test suite: plain (and its in-process programs run whole),
# then the DEB package and its checks, the arm64 board build and its package, static
# analysis, then under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the threaded tests (label "tsan") under ThreadSanitizer,
# then the fuzz targets and the benchmarks in their short forms. The last line counts the tests of the three suites.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
passed=0
run_suite() {  # build-dir label-args cmake-args...
  local dir=$1; shift
  local ctest_args=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j"$jobs"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 $ctest_args | tee "$dir/ctest.out"
  # A failed test has stopped the script above (pipefail): count what passed.
  local n
  n=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.out")
  passed=$((passed + ${n:-0}))
}

echo "== plain build"
run_suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== in-process test programs run whole (no test may lean on a process of its own)"
bash scripts/whole_programs.sh build

echo "== package (DEB: file list, unit)"
bash scripts/package.sh

echo "== arm64 board build (daemon, console, package; no tests: scripts/cross.sh arm64 --test runs them)"
bash scripts/cross.sh arm64

echo "== static analysis (clang-tidy, cppcheck)"
bash scripts/lint.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DRCNODE_SANITIZE=address,undefined

echo "== ThreadSanitizer (threaded tests)"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-tsan "-L tsan" -DCMAKE_BUILD_TYPE=Debug -DRCNODE_SANITIZE=thread

echo "== libFuzzer targets (a few seconds each)"
bash scripts/fuzz.sh "${RCNODE_FUZZ_SECONDS:-5}"

echo "== benchmarks, short form (runs them; checks no figure)"
bash scripts/bench.sh --quick --out build-bench/quick >/dev/null
python3 scripts/fleet_bench.py build/rcnode-console 500 5 >/dev/null  # the dashboard lists a fleet of 500

echo "rcnode: $passed passed, 0 failed"
