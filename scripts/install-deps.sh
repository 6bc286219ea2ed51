#!/usr/bin/env bash
# Installs the Debian packages rcnode needs (only the missing ones).
#   scripts/install-deps.sh            everything a developer needs: build, tests, fuzzing,
#                                      analysis, benchmarks, the broker and its clients, and
#                                      qemu-user, under which scripts/package.sh runs the
#                                      arm64 package's daemon
#   scripts/install-deps.sh --build    what building the daemon and the console needs (a board)
#   scripts/install-deps.sh --runtime  only the libraries the installed programs link
set -euo pipefail

# The DEB package's Depends (packaging/CMakeLists.txt) and the C++ runtime.
runtime=(libmosquitto1 libcjson1 libcurl4 libncursesw6 libcpp-httplib0.11 libjs-dygraphs libstdc++6)
# The -dev packages bring the runtime libraries with them.
build=(g++ cmake ninja-build pkg-config dpkg-dev libmosquitto-dev libcjson-dev libcurl4-openssl-dev libncurses-dev
       libcpp-httplib-dev libjs-dygraphs)
case "${1:-}" in
  --runtime) packages=("${runtime[@]}") ;;
  --build) packages=("${build[@]}") ;;
  "") packages=(
    "${build[@]}" make
    mosquitto mosquitto-clients
    libgtest-dev libgmock-dev
    procps util-linux openssl strace systemd
    tmux
    clang-14 libfuzzer-14-dev
    clang-tidy-14 cppcheck
    libbenchmark-dev python3
    chromium chromium-driver python3-selenium
    prometheus
    qemu-user
  ) ;;
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "install-deps.sh: unknown argument \"$1\" (--build, --runtime or none)" >&2; exit 64 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
