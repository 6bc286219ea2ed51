#!/usr/bin/env bash
# scripts/sim.sh as a user runs it: up to a connected daemon, a forward command moving the
# throttle, then the signal → every process it started ends, the safe-stop line shown,
# status 0. Usage: sim_sh_test.sh BUILD_DIR INT|TERM [LIMIT_S]
# LIMIT_S (default 80): the test fails, and cleans up, by itself before ctest's own
# time-out, whose SIGKILL would leave sim.sh's processes running.
set -euo pipefail
bin=$1
signal=$2
limit=${3:-80}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
script_pid=""
group=""  # sim.sh's process group: it and everything it started
# Whatever happens, nothing sim.sh started outlives the test: its whole group gets TERM
# (sim.sh's own trap then stops what it started, the daemon safely), then KILL.
timer=""
cleanup() {
  if [ -n "$timer" ]; then kill "$timer" 2>/dev/null || true; fi
  if [ -n "$group" ] && kill -0 -- "-$group" 2>/dev/null; then
    kill -TERM -- "-$group" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAILED: killed or past $limit s" >&2; exit 143' TERM INT HUP  # the clean-up runs on these too
# The time limit: a TERM to this script. Its sleep goes with it (wait returns at the TERM of
# the clean-up), and it holds none of ctest's pipes.
(
  sleep "$limit" &
  trap 'kill $!; exit 0' TERM
  wait $! && kill -TERM $$
) </dev/null >/dev/null 2>&1 &
timer=$!
fail() {
  echo "FAILED: $*" >&2
  echo "--- sim.sh output:" >&2; cat "$work/out" >&2 || true
  exit 1
}
# Waits up to $1 seconds for the command to succeed.
until_true() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

root=$work/root
# A model the daemon does not list is refused before anything starts, naming the ones it does.
status=0
RCNODE_ROOT=$root RCNODE_SIM_BUILD_DIR=$bin RCNODE_SIM_NO_BUILD=1 bash "$src/scripts/sim.sh" --model 0999 >"$work/out" 2>&1 || status=$?
[ "$status" = 64 ] || fail "an unknown model gave status $status, not 64"
grep -qF 'unknown model "0999" (one of 0101 0102 0201 0202 0301 0401' "$work/out" || fail "the unknown model's message"
[ ! -e "$root" ] || fail "an unknown model made the root"
# mosquitto_passwd seen through a stand-in that records its arguments: the password must
# not be among them (ps shows them to every user).
mkdir -p "$work/bin"
real_passwd=$(command -v mosquitto_passwd)
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nexec "%s" "$@"\n' "$work/passwd.args" "$real_passwd" >"$work/bin/mosquitto_passwd"
chmod 755 "$work/bin/mosquitto_passwd"
# A background job of a script starts with SIGINT ignored (which no trap can undo); from a
# terminal it is not, so put it back.
# setsid: a group of its own (a background job of a script is no group leader, so setsid
# makes sim.sh itself the leader, without a fork).
PATH=$work/bin:$PATH RCNODE_ROOT=$root RCNODE_SIM_BUILD_DIR=$bin RCNODE_SIM_NO_BUILD=1 RCNODE_SIM_BATTERY_V=10.4 \
  setsid env --default-signal=INT bash "$src/scripts/sim.sh" --model 0101 >"$work/out" 2>&1 </dev/null &
script_pid=$!
group=$script_pid
until_true 5 bash -c "[ \"\$(ps -o pgid= -p $script_pid | tr -d ' ')\" = $script_pid ]" ||
  fail "sim.sh is not the leader of a process group of its own"

until_true 20 grep -q "Connected to broker" "$root/log/log.log" 2>/dev/null || fail "the daemon never connected"
children=$(pgrep -P "$script_pid" | tr '\n' ' ')
[ "$(wc -w <<<"$children")" -ge 4 ] || fail "expected broker, settings service, log follower and daemon, got: $children"
# A second run on the same root is refused while this one runs.
status=0
RCNODE_ROOT=$root RCNODE_SIM_BUILD_DIR=$bin RCNODE_SIM_NO_BUILD=1 bash "$src/scripts/sim.sh" >"$work/second" 2>&1 </dev/null ||
  status=$?
[ "$status" = 1 ] || fail "a second run on the root gave status $status: $(cat "$work/second")"
grep -qF "sim.sh: another scripts/sim.sh is running on $root" "$work/second" || fail "the second run's message"
for f in mqtt.env mosquitto_pub mosquitto_sub; do
  [ "$(stat -c %a "$root/$f")" = 600 ] || fail "$f is not mode 600"
done
grep -q "warn_voltage_value: 11.10" "$root/log/log.log" || fail "the settings service's values were not taken"
# mqtt.env serves any program as written (exported, with the root); the banner is kept.
( . "$root/mqtt.env" && timeout 20 "$bin/rcnode-console" watch --count 1 ) >"$work/watch" 2>&1 ||
  fail "the console did not run from mqtt.env: $(cat "$work/watch")"
grep -q "RC010100000001  V 10.40" "$work/watch" || fail "no report through mqtt.env: $(cat "$work/watch")"
grep -q "credentials in $root/mqtt.env" "$root/README.txt" || fail "README.txt lacks the banner"

# Past the stale window a forward command moves the throttle (pin 21 to 65), the watchdog
# brings it back to 75; with the battery at 10.4 V the alarm lamps come on.
# shellcheck disable=SC1091
. "$root/mqtt.env"
forward='{"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":120},"pin_setctrl":{}}}'
moved() {
  # The credentials from the options file, as the README shows.
  XDG_CONFIG_HOME=$root mosquitto_pub -t app2dev/RC010100000001 -m "$forward"
  sleep 0.1
  grep -q '"op":"pwmWrite","pin":21,"value":65' "$root/trace.jsonl"
}
until_true 15 moved || fail "the forward command never moved the throttle"
[ -s "$work/passwd.args" ] || fail "mosquitto_passwd was not run"
if grep -qxF "$RCNODE_MQTT_PASSWORD" "$work/passwd.args"; then fail "the password was an argument of mosquitto_passwd"; fi
if grep -qF "$RCNODE_MQTT_PASSWORD" "$root/broker/passwd"; then fail "the broker's password file holds the password in clear"; fi
back() { tail -n 400 "$root/trace.jsonl" | grep '"pin":21' | tail -n 1 | grep -q '"value":75'; }
until_true 3 back || fail "the watchdog did not bring the throttle back to neutral"
lamps() { grep -q '"op":"digitalWrite","pin":20,"value":1' "$root/trace.jsonl"; }
until_true 10 lamps || fail "no battery alarm at 10.4 V"
# The watchdog's repeated stop writes stay out of the trace (10 a second otherwise).
pin5() { grep -c '"op":"digitalWrite","pin":5,' "$root/trace.jsonl"; }
before=$(pin5); sleep 1; after=$(pin5)
[ $((after - before)) -lt 5 ] || fail "the trace keeps the watchdog's repeats ($((after - before)) writes of pin 5 in 1 s)"

kill -"$signal" "$script_pid"
status=0
until_true 10 bash -c "! kill -0 $script_pid 2>/dev/null" || fail "sim.sh still running after SIG$signal"
wait "$script_pid" || status=$?
script_pid=""
[ "$status" = 0 ] || fail "sim.sh ended with status $status"
for p in $children; do
  if kill -0 "$p" 2>/dev/null; then fail "process $p ($(ps -o cmd= "$p")) left behind"; fi
done
left=$(pgrep -g "$group" | tr '\n' ' ' || true)
[ -z "$left" ] || fail "left behind in sim.sh's process group: $left"
grep -q "收到信号 SIG.*，输出已停止，程序退出" "$work/out" || fail "the safe-stop line is not shown"
echo "sim.sh: started ${children}and stopped them all on SIG$signal, status 0"
