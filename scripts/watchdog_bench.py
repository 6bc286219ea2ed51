#!/usr/bin/env python3
"""How long after a command's output write the watchdog brings the outputs to rest.

Runs the daemon (sim backend) of each model against a mosquitto broker on loopback, sends
one command at a time while the machine is at rest, and reads from the sim trace the time
of the command's output write and of the first write of the stop that follows it (both
stamped with CLOCK_MONOTONIC by the daemon). Each model is measured at rest and again with
every other CPU busy (busy loops this script starts and ends, bounded in time). Prints one
Markdown table of min / median / max in milliseconds. scripts/watchdog_bench.sh is the entry.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def drive(mode, val):
    return json.dumps({"head": {"message_type": 3},
                       "body": {"pwm_ctrl": {"mode": mode, "type": 0, "val": val}, "pin_setctrl": {}}},
                      separators=(",", ":"))


def pin(number, val):
    return json.dumps({"head": {"message_type": 4},
                       "body": {"pwm_ctrl": {}, "pin_setctrl": {"pin": number, "val": val}}},
                      separators=(",", ":"))


# Per model: the commands sent in turn, the command's last output write (op, pin, value or
# None for any value) and the first write of the model's stop.
MODELS = [
    ("0101", [drive(3, 45)], ("pwmWrite", 2, 86), ("pwmWrite", 21, 75)),
    ("0102", [drive(1, 50)], ("pwmWrite", 21, 650), ("pwmWrite", 21, 0)),
    ("0201", [pin(26, 1)], ("digitalWrite", 26, 1), ("digitalWrite", 2, 0)),
    ("0202", [drive(1, 100)], ("pwmWrite", 2, 84), ("digitalWrite", 5, 0)),
    ("0301", [drive(1, 100)], ("pwmWrite", 2, 550), ("pwmWrite", 21, 0)),
    ("0401", [drive(3, 1), drive(4, 1)], ("pwmWrite", 2, None), ("softPwmWrite", 27, 0)),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def matches(event, pattern):
    op, pin_number, value = pattern
    return event.get("op") == op and event.get("pin") == pin_number and (value is None or event.get("value") == value)


class Trace:
    """The trace file read on as it grows, one JSON object a line."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_events(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        return [json.loads(line) for line in lines if line.strip()]


class Daemon:
    def __init__(self, binary, key, port, work, rt_priority, cpu):
        self.root = os.path.join(work, key)
        os.makedirs(self.root)
        self.id = "RC" + key + "00000001"
        with open(os.path.join(self.root, "Deviceld.txt"), "w") as f:
            f.write(self.id + "\n")
        closed = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("RCNODE_")}
        env.update({
            "RCNODE_ROOT": self.root,
            "RCNODE_BACKEND": "sim",
            "RCNODE_SIM_TRACE": os.path.join(self.root, "trace.jsonl"),
            "RCNODE_STARTUP_PAUSE_S": "0",
            "RCNODE_THREAD_DELAY_S": "0",
            "RCNODE_TELEMETRY_DELAY_S": "0",
            "RCNODE_THERMAL_PATH": os.path.join(self.root, "thermal"),
            "RCNODE_SETTINGS_URL": "http://127.0.0.1:%d/config" % closed,
            "RCNODE_SETTINGS_TIMEOUT_S": "2",
            "RCNODE_CAMERA_URL": "http://127.0.0.1:%d/?dev=" % closed,
            "RCNODE_MQTT_HOST": "127.0.0.1",
            "RCNODE_MQTT_PORT": str(port),
        })
        if rt_priority is not None:
            env["RCNODE_WATCHDOG_RT_PRIORITY"] = str(rt_priority)
        with open(os.path.join(self.root, "thermal"), "w") as f:
            f.write("45000\n")
        self.out = open(os.path.join(self.root, "stderr"), "wb")
        pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
        self.proc = subprocess.Popen(pin + [binary], env=env, stdout=subprocess.DEVNULL, stderr=self.out)
        self.trace = Trace(env["RCNODE_SIM_TRACE"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def publish(port, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-m", payload],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


def one_sample(daemon, port, command, effect, rest, limit_s=3.0):
    """Milliseconds from the command's write to the stop's first write after it, or None."""
    daemon.trace.new_events()  # what came before the command is not its
    sent = time.monotonic()
    publish(port, "app2dev/" + daemon.id, command)
    t_effect = None
    deadline = sent + limit_s
    while time.monotonic() < deadline:
        for e in daemon.trace.new_events():
            if e["t"] < sent:
                continue
            if matches(e, effect):
                t_effect = e["t"]  # the last of them, should there be more than one
            elif t_effect is not None and matches(e, rest):
                return (e["t"] - t_effect) * 1000.0
        time.sleep(0.005)
    return None


class Load:
    """`n` busy loops (default: one on every CPU but one), for at most `seconds` even if this
    script dies."""

    def __init__(self, seconds, n=None, cpu=None):
        n = n or max(1, (os.cpu_count() or 2) - 1)
        pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
        # Each loop in a process group of its own under timeout, so that ending the group
        # ends the loop too, and timeout ends it should nobody else.
        self.procs = [subprocess.Popen(pin + ["timeout", "-s", "KILL", str(int(seconds)), "sh", "-c", "while :; do :; done"],
                                       start_new_session=True) for _ in range(n)]
        self.count = n

    def end(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.procs:
            p.wait()


def summary(values):
    if not values:
        return "-", "-", "-"
    return ("%.1f" % min(values), "%.1f" % statistics.median(values), "%.1f" % max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--samples", type=int, default=30)
    ap.add_argument("--models", default=",".join(m[0] for m in MODELS))
    ap.add_argument("--rt-priority", type=int, help="RCNODE_WATCHDOG_RT_PRIORITY of the daemons (unset: none)")
    ap.add_argument("--load-cpus", type=int, help="busy loops of the load (default: the CPUs but one)")
    ap.add_argument("--cpu", type=int, help="the daemon and every busy loop on this one CPU")
    ap.add_argument("--json")
    args = ap.parse_args()
    wanted = args.models.split(",")

    work = tempfile.mkdtemp(prefix="rcnode-watchdog-bench-")
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = []
    load = None
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        for key, commands, effect, rest in MODELS:
            if key not in wanted:
                continue
            daemon = Daemon(args.binary, key, port, work, args.rt_priority, args.cpu)
            try:
                # The first command that shows, once the daemon is subscribed and past its
                # stale-message window (about 5 s from its start, in which the set-up's own
                # writes could pass for a command's); not measured.
                start = time.monotonic()
                time.sleep(5.2)
                while one_sample(daemon, port, commands[0], effect, rest, 1.0) is None:
                    if time.monotonic() - start > 20 or daemon.proc.poll() is not None:
                        sys.exit("model %s: the daemon never obeyed a command (%s)" % (key, daemon.root))
                row = {"model": key}
                for condition in ("idle", "load"):
                    if condition == "load":
                        load = Load(args.samples * 1.5 + 10, args.load_cpus, args.cpu)
                        row["load_cpus"] = load.count
                        time.sleep(0.5)
                    values, missed = [], 0
                    for i in range(args.samples):
                        # At rest, at a random phase of the watchdog's tick.
                        time.sleep(random.uniform(0.15, 0.35))
                        v = one_sample(daemon, port, commands[i % len(commands)], effect, rest)
                        if v is None:
                            missed += 1
                        else:
                            values.append(v)
                    if load:
                        load.end()
                        load = None
                    row[condition] = values
                    row[condition + "_missed"] = missed
                results.append(row)
            finally:
                daemon.stop()
    finally:
        if load:
            load.end()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)

    cpus = results[0].get("load_cpus", 0) if results else 0
    where = "on the daemon's CPU" if args.cpu is not None else "on %d CPUs" % (os.cpu_count() or 0)
    print("| model | samples | at rest: min / median / max (ms) | %d busy loops %s: min / median / max (ms) |"
          % (cpus, where))
    print("|---|---|---|---|")
    for r in results:
        idle, busy = summary(r["idle"]), summary(r["load"])
        missed = r["idle_missed"] + r["load_missed"]
        print("| %s | %d%s | %s / %s / %s | %s / %s / %s |" % (
            r["model"], len(r["idle"]) + len(r["load"]), " (%d missed)" % missed if missed else "",
            idle[0], idle[1], idle[2], busy[0], busy[1], busy[2]))
    every = [v for r in results for v in r["idle"] + r["load"]]
    if every:
        print("\nall %d samples: %.1f to %.1f ms (goal 400 to 510 ms)" % (len(every), min(every), max(every)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
