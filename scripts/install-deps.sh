#!/usr/bin/env bash
# Installs the Debian packages that building and testing rcnode need (only the missing ones).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make dpkg-dev
  libmosquitto-dev libcjson-dev libcurl4-openssl-dev
  mosquitto mosquitto-clients
  libgtest-dev libgmock-dev
  procps util-linux openssl
  libncurses-dev tmux
  clang-14 libfuzzer-14-dev
  clang-tidy-14 cppcheck
  libbenchmark-dev python3
)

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
