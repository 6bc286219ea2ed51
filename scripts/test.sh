#!/usr/bin/env bash
# Builds rcnode and runs the whole test suite: plain (and its in-process programs run whole),
# then the DEB package and its checks (installed and purged in a chroot, as root), the arm64
# board build and its package (with --cross, and always in CI), static analysis, then under
# AddressSanitizer + UndefinedBehaviorSanitizer,
# then the threaded tests (label "tsan") under ThreadSanitizer, then the fuzz targets and the
# benchmarks in their short forms. The last line counts the tests of the three suites.
#   scripts/test.sh           installs what is missing (upgrading nothing installed), runs it all
#   scripts/test.sh --cross   the arm64 board build too: it adds the arm64 architecture to this
#                             machine's package system and installs that architecture's libraries
set -euo pipefail
cd "$(dirname "$0")/.."

cross=0
[ "${CI:-}" = true ] && cross=1
for arg in "$@"; do
  case $arg in
    --cross) cross=1 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument \"$arg\" (--cross or none)" >&2; exit 64 ;;
  esac
done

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

echo "== package (DEB: file list, units, maintainer scripts)"
bash scripts/package.sh
if [ "$(id -u)" -eq 0 ]; then
  echo "== package installed, upgraded, removed and purged with dpkg in a Debian chroot (build-chroot/)"
  bash scripts/package_install_test.sh build-pkg/rcnode_*.deb
else
  echo "== package install test: skipped (needs root: sudo bash scripts/package_install_test.sh)"
fi

if [ $cross -eq 1 ]; then
  echo "== arm64 board build (daemon, console, package; no tests: scripts/cross.sh arm64 --test runs them)"
  bash scripts/cross.sh arm64
else
  echo "== arm64 board build: skipped (scripts/test.sh --cross runs it; it adds the arm64 architecture)"
fi

echo "== static analysis (clang-tidy, cppcheck)"
bash scripts/lint.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DRCNODE_SANITIZE=address,undefined

echo "== ThreadSanitizer (threaded tests)"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
run_suite build-tsan "-L tsan" -DCMAKE_BUILD_TYPE=Debug -DRCNODE_SANITIZE=thread

echo "== libFuzzer targets (a few seconds each)"
bash scripts/fuzz.sh "${RCNODE_FUZZ_SECONDS:-5}"

echo "== benchmarks, short form (runs them; checks no figure)"
bash scripts/bench.sh --quick --out build-bench/quick >/dev/null
bash scripts/stopping_bench.sh --quick >/dev/null
bash scripts/watchdog_bench.sh --quick >/dev/null
python3 scripts/fleet_bench.py build/rcnode-console 500 5 >/dev/null  # the dashboard lists a fleet of 500

echo "rcnode: $passed passed, 0 failed"
