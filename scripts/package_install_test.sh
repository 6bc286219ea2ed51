#!/usr/bin/env bash
# Installs, upgrades, removes and purges the host's DEB package in a Debian chroot, with
# dpkg as an admin would, and checks what each step leaves: the units enabled or not, the
# calls to systemctl, the dashboard's token, the settings file, the packaged daemon running
# with only the declared Depends.
#   scripts/package_install_test.sh [DEB]   DEB defaults to the one scripts/package.sh builds
# The chroot (debootstrap --variant=minbase of the host's release, from the host's own apt
# source) is made once in build-chroot/ (1-2 minutes; kept for the next run, which takes seconds). No systemd
# runs in a chroot: a small systemctl stands in for it, records each call and keeps the
# running state in a file, so that the maintainer scripts take the paths they take on a board.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "package_install_test.sh: needs root (chroot, dpkg)" >&2; exit 1; }
if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  bash scripts/package.sh >/dev/null
  deb=$(realpath build-pkg/rcnode_*.deb)
fi
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
  { echo "package_install_test.sh: $deb is not for this machine's architecture" >&2; exit 1; }

fail() { echo "package install test FAILED: $*" >&2; exit 1; }
root=$PWD/build-chroot/root
if [ ! -x "$root/usr/bin/dpkg" ]; then
  command -v debootstrap >/dev/null || bash scripts/install-deps.sh --chroot
  # The release and mirror this machine installs from.
  . /etc/os-release
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /^\[/ {print $2; exit}' /etc/apt/sources.list)
  [ -n "$mirror" ] || fail "no Debian mirror in this machine's apt sources"
  echo "making the chroot: debootstrap --variant=minbase $VERSION_CODENAME from $mirror"
  rm -rf "$root"
  mkdir -p "$root"
  # Bounded: a mirror that stops answering fails the test rather than holding the suite.
  timeout 900 debootstrap --variant=minbase "$VERSION_CODENAME" "$root" "$mirror" >build-chroot/debootstrap.log 2>&1 ||
    fail "debootstrap (see build-chroot/debootstrap.log)"
fi

in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# What the package needs from the archive, named by its Depends (versions left to apt).
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep .)
missing=()
for p in $deps; do
  in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "chroot: installing the Depends ${missing[*]}"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  timeout 300 chroot "$root" apt-get update -q >/dev/null
  timeout 600 chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-upgrade --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || fail "apt-get install in the chroot"
fi

# The stand-in for systemd: /run/systemd/system says "systemd runs"; systemctl records its
# arguments, says enabled when an enable link exists, and keeps started units in a file.
mkdir -p "$root/run/systemd/system" "$root/usr/local/sbin"
cat >"$root/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/run/systemctl.calls
args=$(echo "$*" | sed 's/--system//g; s/--quiet//g; s/ -- / /g')
set -- $args
verb=$1; shift
case $verb in
  is-enabled) ls /etc/systemd/system/*.wants/"$1" >/dev/null 2>&1 && { echo enabled; exit 0; }; echo disabled; exit 1 ;;
  is-active) grep -qxF "$1" /run/systemctl.active 2>/dev/null ;;
  start|restart) for u; do grep -qxF "$u" /run/systemctl.active 2>/dev/null || echo "$u" >>/run/systemctl.active; done ;;
  try-restart) ;;
  stop) for u; do sed -i "/^$u\$/d" /run/systemctl.active 2>/dev/null || true; done ;;
  *) ;;
esac
exit 0
EOF
chmod 755 "$root/usr/local/sbin/systemctl"
: >"$root/run/systemctl.calls"
: >"$root/run/systemctl.active"
cp "$deb" "$root/tmp/rcnode.deb"
in_root dpkg -P rcnode >/dev/null 2>&1 || true
: >"$root/run/systemctl.calls"

calls() { cat "$root/run/systemctl.calls"; : >"$root/run/systemctl.calls"; }
has_call() { grep -qxF -- "$2" <<<"$1" || fail "$3: no \"systemctl $2\" (calls: $(tr '\n' ';' <<<"$1"))"; }
no_call() { ! grep -qF -- "$2" <<<"$1" || fail "$3: \"systemctl $2\" (calls: $(tr '\n' ';' <<<"$1"))"; }
wants=$root/etc/systemd/system/multi-user.target.wants
state=$root/var/lib/systemd/deb-systemd-helper-enabled

echo "== dpkg -i (first install)"
in_root dpkg -i /tmp/rcnode.deb >/dev/null
c=$(calls)
[ -L "$wants/rcnode.service" ] || fail "install: rcnode.service not enabled"
[ ! -e "$wants/rcnode-dashboard.service" ] || fail "install: the dashboard is enabled"
has_call "$c" "--system daemon-reload" install
has_call "$c" "--quiet --system start rcnode.service" install
no_call "$c" "rcnode-dashboard.service" install
token=$root/etc/rcnode/dashboard.token
[ "$(stat -c '%a %U' "$token")" = "600 root" ] || fail "install: the token is not mode 600 of root"
grep -qxE '[0-9a-f]{32}' "$token" || fail "install: the token is not 32 hex digits"
[ "$(stat -c '%a' "$root/etc/rcnode/rcnode.env")" = 600 ] || fail "install: rcnode.env is not mode 600"
in_root /usr/bin/rcnode --version >/dev/null || fail "install: the installed daemon does not run"
in_root /usr/bin/rcnode-console --help >/dev/null || fail "install: the installed console does not run"
echo "enabled: rcnode.service; off: rcnode-dashboard.service; started: $(tr '\n' ' ' <"$root/run/systemctl.active")"

echo "== the admin enables the dashboard, edits the settings; dpkg -i again (upgrade)"
# As systemctl enable makes it.
ln -s /lib/systemd/system/rcnode-dashboard.service "$wants/rcnode-dashboard.service"
echo "# edited by the admin" >>"$root/etc/rcnode/rcnode.env"
before=$(cat "$token")
in_root dpkg -i --force-confold /tmp/rcnode.deb >/dev/null
c=$(calls)
[ -L "$wants/rcnode-dashboard.service" ] || fail "upgrade: the admin's dashboard link is gone"
[ "$(cat "$token")" = "$before" ] || fail "upgrade: the token changed"
grep -qxF "# edited by the admin" "$root/etc/rcnode/rcnode.env" || fail "upgrade: the edited settings file was replaced"
has_call "$c" "--quiet --system restart rcnode.service" upgrade
has_call "$c" "try-restart rcnode-dashboard.service" upgrade
no_call "$c" "stop" upgrade

echo "== dpkg -r (remove)"
in_root dpkg -r rcnode >/dev/null
c=$(calls)
has_call "$c" "stop rcnode-dashboard.service rcnode.service" remove
has_call "$c" "--system daemon-reload" remove
[ ! -s "$root/run/systemctl.active" ] || fail "remove: still running: $(cat "$root/run/systemctl.active")"
[ ! -e "$root/usr/bin/rcnode" ] || fail "remove: the daemon is still installed"
[ -e "$root/etc/rcnode/rcnode.env" ] || fail "remove: the settings file went (only a purge takes it)"

echo "== dpkg -P (purge)"
in_root dpkg -P rcnode >/dev/null
for left in etc/rcnode etc/systemd/system/multi-user.target.wants/rcnode.service \
            etc/systemd/system/multi-user.target.wants/rcnode-dashboard.service; do
  [ ! -e "$root/$left" ] && [ ! -L "$root/$left" ] || fail "purge: /$left is left"
done
! ls "$state" 2>/dev/null | grep -q rcnode || fail "purge: deb-systemd-helper still holds $(ls "$state" | grep rcnode)"
echo "package install test passed (install, upgrade, remove, purge)"
