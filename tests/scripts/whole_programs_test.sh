#!/usr/bin/env bash
# scripts/whole_programs.sh on a stand-in build tree of small test programs: a failing
# program fails the run, named with its output; the daemon-starting programs are left out;
# a clean tree passes; a tree without programs is an error.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

program() {  # path exit-status
  mkdir -p "$(dirname "$work/build/tests/$1")"
  printf '#!/bin/sh\necho "%s says %s"\nexit %s\n' "$1" "$2" "$2" >"$work/build/tests/$1"
  chmod 755 "$work/build/tests/$1"
}
run() { status=0; out=$(bash "$src/scripts/whole_programs.sh" "$work/build" 2>&1) || status=$?; }

program test_common 0
program zlog/test_zlog_threads 0
for left_to_ctest in test_system test_console_threads web/test_web; do program "$left_to_ctest" 1; done
run
[ "$status" = 0 ] || fail "a clean tree gave status $status: $out"
grep -qF "whole_programs.sh: 2 programs passed run whole" <<<"$out" || fail "the count: $out"

program identity/test_identity 3
run
[ "$status" = 1 ] || fail "a failing program gave status $status: $out"
grep -qF "$work/build/tests/identity/test_identity failed when run whole" <<<"$out" || fail "not named: $out"
grep -qF "identity/test_identity says 3" <<<"$out" || fail "its output not shown: $out"
if grep -q "test_common failed\|test_system\|test_console\|test_web" <<<"$out"; then fail "names another: $out"; fi

rm -rf "$work/build/tests"
mkdir -p "$work/build/tests"
run
[ "$status" = 2 ] || fail "no programs gave status $status: $out"
echo "whole_programs: all cases behave"
