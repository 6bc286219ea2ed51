#!/usr/bin/env bash
# Static analysis of src/: clang-tidy with the checks of .clang-tidy, then cppcheck. Every
# finding fails the run. Needs a configured build directory for its compile commands
# (default build/, as scripts/test.sh leaves it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || cmake -S . -B "$build" -G Ninja >/dev/null

tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
binary=$(command -v clang-tidy-14 || command -v clang-tidy)
echo "-- clang-tidy ($binary)"
"$tidy" -quiet -clang-tidy-binary "$binary" -p "$build" -j "$(nproc)" "$PWD/src/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(error|warning):" "$build/clang-tidy.log" || tail -20 "$build/clang-tidy.log"
  echo "clang-tidy: findings above (full output in $build/clang-tidy.log)"
  exit 1
}

# warning, performance and portability: the classes that name faults. The style class is
# left out: it proposes rewrites (STL algorithms for loops), not fixes.
echo "-- cppcheck"
cppcheck --std=c++20 --language=c++ --enable=warning,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem --error-exitcode=1 --quiet -j "$(nproc)" -I src src
echo "static analysis clean"
