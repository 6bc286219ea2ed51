#!/usr/bin/env bash
# scripts/sim.sh in a terminal of 80 x 24 (tmux), as a user starts it: the console's screen
# and the kept banner (README.txt of the root) both give the dashboard's address, which
# answers; q leaves the console and stops everything. Usage: sim_sh_console_test.sh BUILD_DIR
set -euo pipefail
bin=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
command -v tmux >/dev/null || { echo "tmux is not installed (scripts/install-deps.sh)"; exit 1; }
work=$(mktemp -d)
tmx() { tmux -S "$work/tmux.sock" "$@"; }
cleanup() { tmx kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- screen:" >&2; tmx capture-pane -p -t sim >&2 2>/dev/null || true
  exit 1
}
until_true() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
root=$work/root
tmx new-session -d -s sim -x 80 -y 24 \
  "cd '$src' && RCNODE_ROOT='$root' RCNODE_SIM_BUILD_DIR='$bin' RCNODE_SIM_NO_BUILD=1 bash scripts/sim.sh; echo \$? >'$work/status'; sleep 30"
screen() { tmx capture-pane -p -t sim; }
on_screen() { screen | grep -qE "$1"; }
until_true 20 on_screen '^dashboard  http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+$' ||
  fail "no dashboard address with its token on the console's screen (80 columns)"
url=$(screen | sed -n 's|^dashboard  \(http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*\)$|\1|p')
address=${url%%\?*}
grep -qxF "dashboard: $address (the console shows it with its token, which is in $root/web.token, mode 600)" \
  "$root/README.txt" || fail "README.txt does not give $address: $(grep dashboard "$root/README.txt" || true)"
if grep -qF "${url#*=}" "$root/README.txt"; then fail "README.txt holds the dashboard's token"; fi
[ "$(stat -c %a "$root/web.token")" = 600 ] || fail "web.token is not mode 600"
# The status of a GET, and whether it sets a cookie (the page trades its token for one).
status_of() { python3 -c 'import sys, http.client, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port, timeout=5)
c.request("GET", u.path + ("?" + u.query if u.query else ""))
r = c.getresponse()
print(r.status, "cookie" if r.getheader("Set-Cookie") else "")' "$1"; }
case $(status_of "$url") in "200 "*|"30"*" cookie") ;; *) fail "$url: $(status_of "$url")" ;; esac
[ "$(status_of "$address")" = "401 " ] || fail "$address answers without its token: $(status_of "$address")"
port=${address##*:}; port=${port%/}
until_true 20 on_screen 'the daemon takes commands' || fail "the daemon never took commands"
on_screen 'q quit' || fail "the keys are cut off at 80 x 24"
tmx send-keys -t sim q
until_true 15 test -s "$work/status" || fail "sim.sh did not end after q"
[ "$(cat "$work/status")" = 0 ] || fail "sim.sh ended with status $(cat "$work/status")"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "the dashboard still listens after q"; fi
echo "sim.sh at 80 x 24: dashboard $url on the screen and in README.txt; q stopped everything"
