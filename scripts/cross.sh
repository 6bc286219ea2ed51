#!/usr/bin/env bash
# Cross-builds rcnode for an ARM board into build-<arch>/ and writes its package
# build-<arch>/rcnode_<version>_<arch>.deb (checked by scripts/package.sh).
#   scripts/cross.sh arm64|armhf          the daemon, the console and the package
#   scripts/cross.sh arm64|armhf --test   everything, then the in-process suite under qemu-user
# Installs what it needs (scripts/install-deps.sh --cross, which names them first): Debian's
# multiarch packages for the architecture (and qemu-user with --test). Tests that need what
# the emulator cannot give carry a label and are skipped, each listed with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/cross.sh arm64|armhf [--test]" >&2; exit 64; }
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
arch=$1
with_tests=0
if [ $# -eq 2 ]; then
  [ "$2" = --test ] || usage
  with_tests=1
fi
case $arch in
  arm64) toolchain=cmake/toolchain-aarch64.cmake ;;
  armhf) toolchain=cmake/toolchain-armhf.cmake ;;
  *) usage ;;
esac

# The target's libraries beside the host's, and its compiler: said before they are installed.
if [ $with_tests -eq 1 ]; then bash scripts/install-deps.sh --cross "$arch" --test; else bash scripts/install-deps.sh --cross "$arch"; fi

dir=build-$arch
testing=OFF
[ $with_tests -eq 1 ] && testing=ON
# The package is made from what is built: no install step builds everything first.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=$testing -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
jobs=${RCNODE_CROSS_JOBS:-$(nproc)}
if [ $with_tests -eq 1 ]; then
  cmake --build "$dir" -j"$jobs"
else
  cmake --build "$dir" -j"$jobs" --target rcnode rcnode-console
fi
bash scripts/package.sh "$dir"
[ $with_tests -eq 1 ] || exit 0

# qemu-user cannot give these (tests/CMakeLists.txt labels them); every other test must pass.
echo "== tests under $(basename "$(sed -n 's/^RCNODE_QEMU:[A-Z]*=//p' "$dir/CMakeCache.txt")")"
skip() {  # label reason
  echo "skipped, label $1 ($2): $(ctest --test-dir "$dir" -N -L "^$1\$" | sed -n 's/^Total Tests: //p') tests"
  ctest --test-dir "$dir" -N -L "^$1\$" | sed -n 's/^ *Test *#[0-9]*: /  /p'
}
skip emulator_exec "runs a program of the target as a child: qemu-user without binfmt_misc cannot exec it"
skip emulator_i2c "needs the I2C_SLAVE request, which qemu-user does not pass on"
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 -LE '^emulator_(exec|i2c)$'
