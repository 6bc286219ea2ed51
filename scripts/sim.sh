#!/usr/bin/env bash
# Runs the whole system on this machine: a demo root under ./sim-root, a mosquitto broker
# on a free loopback port with a generated user and password, the settings service of
# tools/, rcnode on the simulated board with its trace, and the console attached to it.
# Ctrl-C (or leaving the console) stops every process started here.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/sim.sh [--model KEY]
  Builds rcnode and runs it on the simulated board with a local broker and settings
  service (default model 0101, a car; rcnode --list-models lists the keys). Ctrl-C
  stops everything.
  Settings such as RCNODE_SIM_BATTERY_V=10.4 can be set in front of the command.
  RCNODE_ROOT (default ./sim-root) moves the demo root; RCNODE_SIM_BUILD_DIR (default
  build) names where the programs are, and RCNODE_SIM_NO_BUILD=1 skips installing and
  building (for the tests, which have built them already).
EOF
}

model=0101
while [ $# -gt 0 ]; do
  case $1 in
    --model) [ $# -ge 2 ] || { echo "sim.sh: --model needs a value" >&2; usage >&2; exit 64; }
             model=$2; shift 2 ;;
    --model=*) model=${1#--model=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "sim.sh: unknown argument \"$1\"" >&2; usage >&2; exit 64 ;;
  esac
done

bin=${RCNODE_SIM_BUILD_DIR:-build}
if [ "${RCNODE_SIM_NO_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$bin" -j"$(nproc)" --target rcnode rcnode-settings-service rcnode-console
fi
# The daemon's own list of models.
models=$("$bin/rcnode" --list-models | cut -f1) || { echo "sim.sh: no $bin/rcnode to list the models" >&2; exit 1; }
if ! grep -qxF -- "$model" <<<"$models"; then
  echo "sim.sh: unknown model \"$model\" (one of" $models")" >&2; exit 64
fi

root=${RCNODE_ROOT:-$PWD/sim-root}
mkdir -p "$root/broker"
# One run per root: a second one would cut the first one's trace and log short.
exec 9>"$root/.sim.lock"
flock -n 9 || { echo "sim.sh: another scripts/sim.sh is running on $root" >&2; exit 1; }
id="RC${model}00000001"
printf '%s\n' "$id" >"$root/Deviceld.txt"
[ -e "$root/version.conf" ] || printf 'sim-1.0.0\n' >"$root/version.conf"
[ -e "$root/thermal" ] || printf '45230\n' >"$root/thermal"  # millidegrees, as the thermal zone
[ -e "$root/settings.conf" ] || cat >"$root/settings.conf" <<'EOF'
# What the settings service answers; edit and restart scripts/sim.sh to apply.
enable_buzzer = true
warn_voltage = 11.1
err_voltage = 10.5
shot_speed = 0.7
EOF
trace=$root/trace.jsonl
: >"$trace"  # each run starts a fresh trace
log=$root/log/log.log

pids=()  # everything started here, stopped in reverse order
daemon_pid=""
daemon_started=""
console=""
dashboard=""
dashboard_url=""
stopped=""
stop_all() {
  [ -n "$stopped" ] && return
  stopped=1
  trap '' INT TERM
  local status=""
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$daemon_pid" 2>/dev/null; then
      echo "sim.sh: rcnode did not stop on SIGTERM, killing it and bringing its outputs to rest"
      kill -KILL "$daemon_pid" 2>/dev/null || true
      wait "$daemon_pid" 2>/dev/null || true
      "$bin/rcnode" --rest || true
    fi
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$console" ]; then stty sane </dev/tty 2>/dev/null || true; fi
  if [ -n "$daemon_started" ] && [ -f "$log" ]; then
    status=$(grep -a '收到信号' "$log" | tail -n 1 || true)
    echo "sim.sh: rcnode's last log line: $(tail -n 1 "$log")"
    # The link's own last words may follow the safe stop in the log.
    if [ -n "$status" ]; then echo "sim.sh: rcnode's safe stop: $status"; else echo "sim.sh: no safe-stop line in $log"; fi
  fi
  echo "sim.sh: stopped (broker, settings service, rcnode${console:+, console})"
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

# The broker: a generated password for this run only, hashed in its password file.
user=rcnode-sim
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
# Hashed in place (-U): as an argument (-b) the password would show in ps.
(umask 077; printf '%s:%s\n' "$user" "$password" >"$root/broker/passwd")
mosquitto_passwd -U "$root/broker/passwd"
# /usr/sbin is not on a Debian user's PATH.
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  port_free "$candidate" || continue
  cat >"$root/broker/mosquitto.conf" <<EOF
listener $candidate 127.0.0.1
allow_anonymous false
password_file $root/broker/passwd
persistence false
log_dest file $root/broker/mosquitto.log
user $(id -un)
EOF
  "$mosquitto" -c "$root/broker/mosquitto.conf" >>"$root/broker/mosquitto.out" 2>&1 &
  bpid=$!
  for _ in $(seq 50); do
    port_open "$candidate" && break
    kill -0 "$bpid" 2>/dev/null || break
    sleep 0.1
  done
  if port_open "$candidate"; then port=$candidate; pids+=("$bpid"); break; fi
  kill "$bpid" 2>/dev/null || true; wait "$bpid" 2>/dev/null || true  # port taken meanwhile: next one
done
[ -n "$port" ] || { echo "sim.sh: mosquitto did not start (see $root/broker/mosquitto.out)" >&2; exit 1; }
# Exported, so that ". mqtt.env" serves the console and the mosquitto clients alike.
(umask 077; printf 'export RCNODE_MQTT_HOST=127.0.0.1\nexport RCNODE_MQTT_PORT=%s\nexport RCNODE_MQTT_USER=%s\nexport RCNODE_MQTT_PASSWORD=%s\nexport RCNODE_ROOT=%q\n' \
  "$port" "$user" "$password" "$root" >"$root/mqtt.env")
# Options files the mosquitto clients read with XDG_CONFIG_HOME=$root: no password in ps.
for client in mosquitto_pub mosquitto_sub; do
  (umask 077; printf -- '-h 127.0.0.1\n-p %s\n-u %s\n-P %s\n' "$port" "$user" "$password" >"$root/$client")
done

# The settings service on a port of its own choosing.
rm -f "$root/settings.port"
"$bin/rcnode-settings-service" --port-file "$root/settings.port" --settings "$root/settings.conf" \
  >"$root/settings.log" 2>&1 &
pids+=("$!")
for _ in $(seq 50); do [ -s "$root/settings.port" ] && break; sleep 0.1; done
[ -s "$root/settings.port" ] || { echo "sim.sh: the settings service did not start (see $root/settings.log)" >&2; exit 1; }

export RCNODE_BACKEND=sim RCNODE_ROOT=$root RCNODE_SIM_TRACE=$trace
# The watchdog rewrites every output 10 times a second: trace each run's first and last write.
export RCNODE_SIM_TRACE_REPEATS=${RCNODE_SIM_TRACE_REPEATS:-ends}
export RCNODE_THERMAL_PATH=$root/thermal
# The outputs move a simulated machine and drain its battery (docs/simulated-world.md).
export RCNODE_SIM_WORLD=${RCNODE_SIM_WORLD:-on}
export RCNODE_STARTUP_PAUSE_S=${RCNODE_STARTUP_PAUSE_S:-1}
export RCNODE_THREAD_DELAY_S=${RCNODE_THREAD_DELAY_S:-1}
export RCNODE_TELEMETRY_DELAY_S=${RCNODE_TELEMETRY_DELAY_S:-2}
export RCNODE_SETTINGS_URL="http://127.0.0.1:$(cat "$root/settings.port")/api/v1/device/config"
export RCNODE_SETTINGS_TIMEOUT_S=5
export RCNODE_MQTT_STATUS=${RCNODE_MQTT_STATUS:-on} RCNODE_SETTINGS_CACHE=${RCNODE_SETTINGS_CACHE:-$root/settings.last.json}
export RCNODE_MQTT_HOST=127.0.0.1 RCNODE_MQTT_PORT=$port RCNODE_MQTT_USER=$user RCNODE_MQTT_PASSWORD=$password

# The browser dashboard beside the console, on a free loopback port (RCNODE_SIM_WEB_PORT fixes one).
if [ -x "$bin/rcnode-console" ]; then
  # A token for this run only: 128 bits, short enough that the address with it fits the
  # console's 80 columns.
  rm -f "$root/web.token"
  (umask 077; printf '%s\n' "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$root/web.token")
  "$bin/rcnode-console" --id "$id" web --listen "127.0.0.1:${RCNODE_SIM_WEB_PORT:-0}" --token-file "$root/web.token" --trace "$trace" >"$root/web.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 50); do grep -q '^dashboard:' "$root/web.out" && break; sleep 0.1; done
  # The address with its token for the console's screen; README.txt (readable by others) has
  # the address alone and where the token is.
  dashboard_url=$(sed -n 's|^dashboard: \(https\{0,1\}://[^ ]*\).*|\1|p' "$root/web.out" | head -n 1)
  dashboard=${dashboard_url%%\?*}
  [ -n "$dashboard" ] || echo "sim.sh: the dashboard did not start (see $root/web.out)"
fi

# The console needs a terminal; without one (a pipe, a test) the log is followed instead.
if [ -x "$bin/rcnode-console" ] && [ -t 0 ]; then console=$bin/rcnode-console; fi
# The console draws over this banner: it is kept in README.txt of the root as well.
tee "$root/README.txt" <<EOF
model $model, device ID $id   root: $root
dashboard: ${dashboard:-not running (see $root/web.out)}${dashboard:+ (the console shows it with its token, which is in $root/web.token, mode 600)}
log: $log   trace: $trace
broker: 127.0.0.1:$port, user $user, credentials in $root/mqtt.env (mode 600)
settings service: $RCNODE_SETTINGS_URL (values in $root/settings.conf)
commands count about 5 s after start; drive from another terminal with:
  XDG_CONFIG_HOME=$root mosquitto_pub \\
    -t app2dev/$id -m '{"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":120},"pin_setctrl":{}}}'
or with the console (also in another terminal):
  . $root/mqtt.env; $bin/rcnode-console send drive forward 120; $bin/rcnode-console watch --count 1
EOF

if [ -n "$console" ]; then
  # The console owns the terminal; the daemon's own output goes to a file.
  "$bin/rcnode" >"$root/rcnode.out" 2>&1 &
  daemon_pid=$!
  daemon_started=1
  # A background job of a script reads /dev/null unless given the terminal explicitly.
  exec 3<&0
  "$console" --id "$id" --trace "$trace" ${dashboard_url:+--dashboard "$dashboard_url"} 0<&3 3<&- &
  console_pid=$!
  pids+=("$console_pid")
  status=0
  wait -n "$console_pid" "$daemon_pid" || status=$?
  if kill -0 "$daemon_pid" 2>/dev/null; then
    stop_all
    exit 0  # the console was left
  fi
  wait "$daemon_pid" || status=$?
  echo "sim.sh: rcnode ended by itself with status $status (see $root/rcnode.out)" >&2
  exit "$status"
fi

if [ -x "$bin/rcnode-console" ]; then
  echo "(standard input is not a terminal: following the log instead of the console)"
else
  echo "($bin/rcnode-console is not built: following the log; Ctrl-C stops everything)"
fi
tail -n 0 -s 0.2 -F "$log" 2>/dev/null &
pids+=("$!")
"$bin/rcnode" &
daemon_pid=$!
daemon_started=1
status=0
wait "$daemon_pid" || status=$?
# Only reached when the daemon ended by itself (a signal to this script runs the trap).
daemon_pid=""
echo "sim.sh: rcnode ended by itself with status $status" >&2
exit "$status"
