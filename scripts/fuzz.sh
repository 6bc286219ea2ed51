#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz/, ASan + UBSan) and runs
# each for SECONDS (default 60), one after the other, starting from its seed corpus.
#   scripts/fuzz.sh [SECONDS]
# New inputs go to build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/. Any
# crash or broken invariant fails the run; its report is then shown by running the saved
# input once more with the program's own output visible.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/install-deps.sh

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRCNODE_FUZZ=ON -DBUILD_TESTING=OFF -DRCNODE_SANITIZE=address,undefined
cmake --build build-fuzz -j"$(nproc)"

# The targets' temporary roots on a RAM disk when there is one: every input writes files.
[ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in command settings zlog_conf device_file window_search pad_and_convert; do
  corpus=build-fuzz/corpus/$target
  artifacts=build-fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: ${seconds}s"
  # -close_fd_mask=3: the daemon's own stdout and stderr lines would drown libFuzzer's.
  rc=0
  "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -close_fd_mask=3 \
    -dict="fuzz/dict/$target.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus" "fuzz/corpus/$target" > "build-fuzz/$target.log" 2>&1 || rc=$?
  grep -aE '^#[0-9]+.*DONE|^stat::(number_of_executed_units|average_exec_per_sec)|ERROR|Test unit written' \
    "build-fuzz/$target.log" || true
  if [ "$rc" -ne 0 ]; then
    failed+=("$target")
    crash=$(ls -t "$artifacts"/* 2>/dev/null | head -1 || true)
    [ -n "$crash" ] && { "build-fuzz/fuzz/${target}_fuzz" "$crash" 2>&1 | tail -40 || true; }
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s clean"
