#!/usr/bin/env bash
# Builds the DEB package (build-pkg/rcnode_<version>_<arch>.deb) and checks it: its file
# list, the environment file's mode, the systemd unit, and that the packaged daemon runs.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-pkg
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/rcnode_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/rcnode_*.deb)
echo "package: $deb"

fail() { echo "package check FAILED: $*" >&2; exit 1; }

# The file list: every file and link, without directories.
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
expected="-rw------- ./etc/rcnode/rcnode.env
-rw-r--r-- ./lib/systemd/system/rcnode.service
-rw-r--r-- ./usr/share/doc/rcnode/LICENSE
-rw-r--r-- ./usr/share/doc/rcnode/README.md
-rwxr-xr-x ./usr/bin/rcnode
-rwxr-xr-x ./usr/bin/rcnode-console
-rw-r--r-- ./usr/share/rcnode/web/app.js
-rw-r--r-- ./usr/share/rcnode/web/index.html
-rw-r--r-- ./usr/share/rcnode/web/style.css"
expected=$(sort <<<"$expected")
[ "$actual" = "$expected" ] || fail "file list differs:"$'\n'"$(diff <(echo "$expected") <(echo "$actual") || true)"
dpkg-deb -f "$deb" Package Version Depends
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/rcnode/rcnode.env" ] || fail "the environment file is not a conffile"

x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x"
unit=$x/lib/systemd/system/rcnode.service
for line in "EnvironmentFile=/etc/rcnode/rcnode.env" "ExecStart=/usr/bin/rcnode" "ExecStopPost=/usr/bin/rcnode --rest" \
            "KillSignal=SIGTERM" "Restart=on-failure" \
            "ProtectKernelModules=yes" "ProtectKernelLogs=yes" "ProtectKernelTunables=yes" "ProtectHostname=yes" \
            "ProtectControlGroups=yes" "LockPersonality=yes" "SystemCallArchitectures=native" \
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" "RestrictSUIDSGID=yes" "UMask=0027" \
            "NoNewPrivileges=yes"; do
  grep -qxF "$line" "$unit" || fail "the unit has no line \"$line\""
done
"$x/usr/bin/rcnode" --version
# The packaged daemon brings a car's outputs to rest at once.
mkdir -p "$x/root"
printf 'RC010100000001\n' >"$x/root/Deviceld.txt"
RCNODE_ROOT=$x/root RCNODE_BACKEND=sim timeout 5 "$x/usr/bin/rcnode" --rest || fail "rcnode --rest"

# systemd-analyze checks that the commands exist: point them at the extracted files.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$x/verify"
  sed "s|/usr/bin/|$x/usr/bin/|g" "$unit" >"$x/verify/rcnode.service"
  if out=$(systemd-analyze verify --man=no "$x/verify/rcnode.service" 2>&1); then
    echo "unit: systemd-analyze verify passed"
  else
    fail "systemd-analyze verify: $out"
  fi
else
  echo "unit: systemd-analyze not available here, unit checked by its lines only"
fi
echo "package check passed"
