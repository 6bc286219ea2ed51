#!/usr/bin/env bash
# The layer check of scripts/lint.sh on a copy of the tree: clean as it is, and failing,
# with the file named, on an include from a folder above, beside, or not linked.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts"
  cp -r "$src/src" "$src/tools" "$src/CMakeLists.txt" "$work/tree/"
  cp "$src/scripts/lint.sh" "$work/tree/scripts/"
}

fresh
out=$(bash "$work/tree/scripts/lint.sh" --layers) || fail "the tree as it is fails: $out"
grep -q '^  app        -> mqtt ' <<<"$out" || fail "no folder graph: $out"

# name | file | line planted first | what the check must say
while IFS='|' read -r name file line says; do
  fresh
  sed -i "1i $line" "$work/tree/$file"
  if out=$(bash "$work/tree/scripts/lint.sh" --layers); then fail "$name passes: $out"; fi
  grep -qF "$says" <<<"$out" || fail "$name: \"$says\" not said: $out"
done <<'CASES'
upward|src/actuation/car.cpp|#include "mqtt/mqtt.h"|src/actuation/car.cpp includes from mqtt/, above its layer (actuation/)
sideways|src/platform/files.cpp|#include "zlog/zlog.h"|src/platform/files.cpp includes from zlog/, beside its layer (platform/)
common_up|src/common/delay.h|#include "identity/judg.h"|src/common/delay.h includes from identity/, above its layer (common/)
subsystem_up|src/identity/judg.cpp|#include "cloud/request.h"|rc_identity includes from cloud/ but does not link rc_cloud
into_tools|src/app/main.cpp|#include "tools/console.h"|src/app/main.cpp includes from tools/, above its layer (app/)
CASES

# A link that no include needs is a finding as well.
fresh
sed -i 's/^rcnode_module(camera    rc_common rc_platform)/rcnode_module(camera    rc_common rc_platform rc_identity)/' \
  "$work/tree/CMakeLists.txt"
if out=$(bash "$work/tree/scripts/lint.sh" --layers); then fail "an unused link passes: $out"; fi
grep -qF "rc_camera links rc_identity but includes nothing from identity/" <<<"$out" || fail "unused link: $out"
echo "layers: all cases behave"
