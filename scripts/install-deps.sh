#!/usr/bin/env bash
# Installs the Debian packages rcnode needs (only the missing ones). It says what it installs
# before it does, and never upgrades a package that is installed already (--no-upgrade); an
# upgrade that apt cannot avoid (a library of another architecture must have the host's
# version) is named before it happens.
#   scripts/install-deps.sh            everything a developer needs: build, tests, fuzzing,
#                                      analysis, benchmarks, the broker and its clients, and
#                                      qemu-user, under which scripts/package.sh runs the
#                                      arm64 package's daemon
#   scripts/install-deps.sh --build    what building the daemon and the console needs (a board)
#   scripts/install-deps.sh --runtime  only the libraries the installed programs link
#   scripts/install-deps.sh --cross ARCH [--test]
#                                      a cross build for arm64 or armhf (scripts/cross.sh): adds
#                                      ARCH as a foreign architecture and installs its libraries
#                                      beside the host's; --test adds what its tests need
#   scripts/install-deps.sh --chroot   debootstrap, for scripts/package_install_test.sh
set -euo pipefail

# The DEB package's Depends (packaging/CMakeLists.txt) and the C++ runtime.
runtime=(libmosquitto1 libcjson1 libcurl4 libncursesw6 libjs-dygraphs libstdc++6)
# The -dev packages bring the runtime libraries with them.
build=(g++ cmake ninja-build pkg-config dpkg-dev libmosquitto-dev libcjson-dev libcurl4-openssl-dev libncurses-dev
       libcpp-httplib-dev libjs-dygraphs)
foreign=""
case "${1:-}" in
  --runtime) packages=("${runtime[@]}") ;;
  --build) packages=("${build[@]}") ;;
  --chroot) packages=(debootstrap) ;;
  --cross)
    foreign=${2:-}
    case $foreign in arm64|armhf) ;; *) echo "install-deps.sh: --cross needs arm64 or armhf" >&2; exit 64 ;; esac
    # The target's libraries beside the host's (dpkg --add-architecture), and its compiler.
    packages=(crossbuild-essential-"$foreign" dpkg-dev cmake ninja-build pkg-config
      libmosquitto-dev:"$foreign" libcjson-dev:"$foreign" libcurl4-openssl-dev:"$foreign" libncurses-dev:"$foreign"
      libcpp-httplib-dev:"$foreign" libstdc++6:"$foreign")
    case "${3:-}" in
      --test) packages+=(qemu-user libgtest-dev:"$foreign" libgmock-dev:"$foreign" mosquitto mosquitto-clients) ;;
      "") ;;
      *) echo "install-deps.sh: unknown argument \"$3\" after --cross $foreign (--test or none)" >&2; exit 64 ;;
    esac ;;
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
  -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "install-deps.sh: unknown argument \"$1\" (--build, --runtime, --cross ARCH, --chroot or none)" >&2; exit 64 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  echo "install-deps.sh: adding the foreign architecture $foreign (dpkg --add-architecture $foreign)"
  $sudo dpkg --add-architecture "$foreign"
fi
echo "install-deps.sh: installing ${missing[*]}"
$sudo apt-get update -q
apt=(apt-get install -y -q --no-upgrade --no-install-recommends)
# What apt will do, read from its dry run: "Inst NAME [INSTALLED] (NEW ...)" is an upgrade.
plan=$(apt-get install -s -q --no-upgrade --no-install-recommends "${missing[@]}")
new=$(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\).*/\1/p' <<<"$plan" | sort)
upgrades=$(sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/\1 \2 -> \3/p' <<<"$plan" | sort)
echo "install-deps.sh: with their dependencies, $(grep -c . <<<"$new" || true) new packages:" $new
if [ -n "$upgrades" ]; then
  echo "install-deps.sh: apt must also upgrade $(grep -c . <<<"$upgrades") installed packages (a library of two"
  echo "  architectures needs one version in both):"
  sed 's/^/  /' <<<"$upgrades"
fi
$sudo "${apt[@]}" "${missing[@]}"
