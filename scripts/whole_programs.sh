#!/usr/bin/env bash
# Runs each in-process test program whole, every test in turn in one process. ctest gives each
# test a process of its own, which hides a test that leans on one: a global left set by the
# test before it, a log still open, a board not reset (tests/support/part_test.h resets them).
# The programs that start the daemon (system, console, web) are left to ctest.
#   scripts/whole_programs.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t programs < <(find "$build/tests" -type f -executable -name 'test_*' \
  ! -name 'test_system*' ! -name 'test_console*' ! -name 'test_web*' | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "whole_programs.sh: no test programs under $build/tests (build first)" >&2
  exit 2
fi
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed=0
# shellcheck disable=SC2016
printf '%s\n' "${programs[@]}" |
  xargs -P "$(nproc)" -I{} sh -c 'timeout 300 "$1" >"$2/$(basename "$1").out" 2>&1 || echo "$1" >>"$2/failed"' _ {} "$log"
if [ -s "$log/failed" ]; then
  while read -r p; do
    echo "== $p failed when run whole; its end:" >&2
    tail -40 "$log/$(basename "$p").out" >&2
    failed=1
  done <"$log/failed"
fi
[ $failed -eq 0 ] && echo "whole_programs.sh: ${#programs[@]} programs passed run whole"
exit $failed
