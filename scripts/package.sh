#!/usr/bin/env bash
# Builds the DEB package (build-pkg/rcnode_<version>_<arch>.deb) and checks it: its file
# list, its architecture, Depends and Recommends, the environment file's mode, the systemd
# units, the maintainer scripts, and that the packaged daemon runs. Installing, removing and
# purging it in a Debian chroot is scripts/package_install_test.sh.
#   scripts/package.sh             the host's package, built in build-pkg/
#   scripts/package.sh BUILD_DIR   the package of a build already made there (scripts/cross.sh):
#                                  its daemon runs under the build's emulator, if it has one
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  dir=build-pkg
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" -j"$(nproc)"
else
  dir=$1
fi
# A cross build: the architecture its toolchain file names, the emulator it found.
cross=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$dir/CMakeCache.txt")
emulator=""
if [ -n "$cross" ]; then
  arch=$(sed -n 's/^set(RCNODE_DEB_ARCHITECTURE \(.*\))$/\1/p' "$cross")
  emulator=$(sed -n 's/^RCNODE_QEMU:[A-Z]*=//p' "$dir/CMakeCache.txt")
  [[ $emulator == *NOTFOUND ]] && emulator=""
else
  arch=$(dpkg --print-architecture)
fi
rm -f "$dir"/rcnode_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/rcnode_*.deb)
echo "package: $deb"

fail() { echo "package check FAILED: $*" >&2; exit 1; }

# The file list: every file and link, without directories.
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
expected="-rw------- ./etc/rcnode/rcnode.env
-rw-r--r-- ./lib/systemd/system/rcnode.service
-rw-r--r-- ./lib/systemd/system/rcnode-dashboard.service
-rw-r--r-- ./usr/share/doc/rcnode/LICENSE
-rw-r--r-- ./usr/share/doc/rcnode/README.md
-rw-r--r-- ./usr/share/doc/rcnode/CHANGELOG.md
$(cd docs && ls ./*.md ./*.png | sed 's|^\./|-rw-r--r-- ./usr/share/doc/rcnode/docs/|')
-rwxr-xr-x ./usr/bin/rcnode
-rwxr-xr-x ./usr/bin/rcnode-console
$(cd tools/rcnode-console/web && ls | sed 's|^|-rw-r--r-- ./usr/share/rcnode/web/|')"
expected=$(sort <<<"$expected")
[ "$actual" = "$expected" ] || fail "file list differs:"$'\n'"$(diff <(echo "$expected") <(echo "$actual") || true)"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "the architecture is not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libmosquitto1 libcjson1 libcurl4 libncursesw6 libjs-dygraphs sudo procps init-system-helpers; do
  grep -q "\(^\|, \)$lib\( (\|,\|$\)" <<<"$depends" || fail "Depends names no $lib"
done
# What the daemon runs besides: the camera page's browser (either name), its window tool, pactl.
recommends=$(dpkg-deb -f "$deb" Recommends)
for want in "chromium-browser | chromium" xdotool pulseaudio-utils; do
  grep -qF -- "$want" <<<"$recommends" || fail "Recommends names no \"$want\""
done
# Maintainer scripts: executable, valid sh, handing the units to deb-systemd-helper.
control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "no executable $script"
  sh -n "$control/$script" || fail "$script is not valid sh"
done
grep -q "deb-systemd-helper enable 'rcnode.service'" "$control/postinst" || fail "postinst does not enable rcnode.service"
grep -q "deb-systemd-helper enable 'rcnode-dashboard.service'" "$control/postinst" &&
  ! grep -q "debian-installed 'rcnode-dashboard.service'" "$control/postinst" && fail "postinst enables the dashboard"
grep -q "deb-systemd-invoke stop 'rcnode-dashboard.service' 'rcnode.service'" "$control/prerm" || fail "prerm stops no unit"
grep -q "deb-systemd-helper purge 'rcnode.service' 'rcnode-dashboard.service'" "$control/postrm" || fail "postrm purges no unit"
rm -rf "$control"
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/rcnode/rcnode.env" ] || fail "the environment file is not a conffile"

x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x"
unit=$x/lib/systemd/system/rcnode.service
for line in "EnvironmentFile=/etc/rcnode/rcnode.env" "ExecStart=/usr/bin/rcnode" "ExecStopPost=/usr/bin/rcnode --rest" \
            "KillSignal=SIGTERM" "Restart=on-failure" "RestartPreventExitStatus=64" \
            "ProtectKernelModules=yes" "ProtectKernelLogs=yes" "ProtectKernelTunables=yes" "ProtectHostname=yes" \
            "ProtectControlGroups=yes" "LockPersonality=yes" "SystemCallArchitectures=native" \
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" "RestrictSUIDSGID=yes" "UMask=0027" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "ReadWritePaths=/home/orangepi" "PrivateTmp=yes"; do
  grep -qxF "$line" "$unit" || fail "the unit has no line \"$line\""
done
dashboard=$x/lib/systemd/system/rcnode-dashboard.service
for line in "Environment=RCNODE_DASHBOARD_LISTEN=127.0.0.1:8080" "EnvironmentFile=/etc/rcnode/rcnode.env" \
            "ExecStart=/usr/bin/rcnode-console web --listen \${RCNODE_DASHBOARD_LISTEN} --token-file /etc/rcnode/dashboard.token" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$dashboard" || fail "the dashboard's unit has no line \"$line\""
done
if [ -n "$cross" ] && { [ -z "$emulator" ] || [ ! -x "$emulator" ]; }; then
  echo "daemon: not run ($arch build without an emulator)"
else
  # shellcheck disable=SC2086
  run() { timeout 30 $emulator "$@"; }
  run "$x/usr/bin/rcnode" --version
  # The packaged daemon brings a car's outputs to rest at once.
  mkdir -p "$x/root"
  printf 'RC010100000001\n' >"$x/root/Deviceld.txt"
  RCNODE_ROOT=$x/root RCNODE_BACKEND=sim run "$x/usr/bin/rcnode" --rest || fail "rcnode --rest"
fi

# systemd-analyze checks that the commands exist: point them at the extracted files.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$x/verify"
  for u in "$unit" "$dashboard"; do
    sed "s|/usr/bin/|$x/usr/bin/|g" "$u" >"$x/verify/$(basename "$u")"
    if out=$(systemd-analyze verify --man=no "$x/verify/$(basename "$u")" 2>&1); then
      echo "unit $(basename "$u"): systemd-analyze verify passed"
    else
      fail "systemd-analyze verify $(basename "$u"): $out"
    fi
  done
  # The hardening's figure (lower is better): 7.6 before ProtectSystem= and the rest.
  if level=$(systemd-analyze security --offline=true "$x/verify/rcnode.service" 2>/dev/null |
              sed -n 's/.*Overall exposure level for rcnode.service: \([0-9.]*\).*/\1/p') && [ -n "$level" ]; then
    awk -v l="$level" 'BEGIN { exit !(l <= 5.5) }' || fail "systemd-analyze security: exposure $level, above 5.5"
    echo "unit: systemd-analyze security exposure $level"
  fi
else
  echo "unit: systemd-analyze not available here, unit checked by its lines only"
fi
echo "package check passed"
