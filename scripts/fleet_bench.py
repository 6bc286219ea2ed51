#!/usr/bin/python3
"""The dashboard with a fleet: MACHINES machines report every 3 s for SECONDS on a broker of
its own (loopback); prints the console's CPU share and peak memory, and how fast it answers
the fleet list and a command meanwhile.

usage: fleet_bench.py CONSOLE [MACHINES [SECONDS]]    (default 500 machines, 60 s)
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TOKEN = "fleet-bench-token"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def packet(kind, body):
    n, size = len(body), b""
    while True:
        b = n % 128
        n //= 128
        size += bytes([b | (0x80 if n else 0)])
        if not n:
            return bytes([kind]) + size + body


def text(s):
    b = s.encode()
    return len(b).to_bytes(2, "big") + b


class Publisher:
    """MQTT 3.1.1 QoS 0 publishes on one connection, no library needed."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.sendall(packet(0x10, text("MQTT") + bytes([4, 2]) + (60).to_bytes(2, "big") + text("fleet-bench")))
        self.s.recv(4)  # CONNACK

    def publish(self, topic, payload, retain=False):
        self.s.sendall(packet(0x30 | (1 if retain else 0), text(topic) + payload.encode()))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(request):
    t0 = time.monotonic()
    with urllib.request.urlopen(request, timeout=5) as r:
        body = r.read()
    return time.monotonic() - t0, body


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    console = sys.argv[1]
    machines = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    work = tempfile.mkdtemp(prefix="rcnode-fleet-bench-")
    procs = []
    try:
        mqtt = free_port()
        with open(work + "/mosquitto.conf", "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n" % mqtt)
        procs.append(subprocess.Popen(["mosquitto", "-c", work + "/mosquitto.conf"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        with open(work + "/token", "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(work + "/token", 0o600)
        env = {k: v for k, v in os.environ.items() if not k.startswith("RCNODE_")}
        env.update(RCNODE_MQTT_HOST="127.0.0.1", RCNODE_MQTT_PORT=str(mqtt),
                   RCNODE_SETTINGS_URL="http://127.0.0.1:%d/none" % free_port(), RCNODE_SETTINGS_TIMEOUT_S="1")
        web = subprocess.Popen([console, "--id", "RC010100000000", "web", "--listen", "127.0.0.1:0", "--token-file",
                                work + "/token"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        procs.append(web)
        line = web.stdout.readline()
        port = int(line.split("127.0.0.1:")[1].split("/")[0])
        base = "http://127.0.0.1:%d" % port
        auth = {"Authorization": "Bearer " + TOKEN}
        pub = Publisher(mqtt)
        models = ["0101", "0102", "0201", "0202", "0301", "0401"]
        ids = ["RC%s%08d" % (models[i % len(models)], i) for i in range(machines)]
        for i, id_ in enumerate(ids):
            pub.publish("dev2app/%s/status" % id_, json.dumps(
                {"state": "online", "model": id_[2:6], "version": "bench-1.0", "since": int(time.time())}), True)
        start_cpu, start = cpu_seconds(web.pid), time.monotonic()
        fleet_times, command_times, sent = [], [], 0
        next_probe = start + 1
        while time.monotonic() - start < seconds:
            # Each machine every 3 s, spread over the period.
            slot = (time.monotonic() - start) % 3.0
            due = int(slot / 3.0 * machines)
            pos = sent % machines
            # A new period begins: the rest of the last one first.
            for id_ in ids[pos:] if due < pos else ids[pos:due]:
                pub.publish("dev2app/" + id_, json.dumps({"body": {
                    "ip": "10.0.0.2", "ID": "app2dev/" + id_, "V:": "12.00", "I:": "0.50", "Tem:": "45.23°C",
                    "N": "", "E": "", "version": "bench-1.0\n"}, "head": {"message_type": 1}}))
                sent += 1
            if time.monotonic() >= next_probe:
                next_probe += 1
                t, body = timed(urllib.request.Request(base + "/api/fleet", headers=auth))
                fleet_times.append(t)
                machines_listed = json.loads(body)["machines"]
                listed = len(machines_listed)
                reporting = sum(1 for m in machines_listed if m["V"] is not None)
                t, _ = timed(urllib.request.Request(base + "/api/command", data=b'{"stop":true}', method="POST",
                                                    headers=dict(auth, **{"Content-Type": "application/json"})))
                command_times.append(t)
            time.sleep(0.01)
        wall = time.monotonic() - start
        cpu = cpu_seconds(web.pid) - start_cpu
        fleet_times.sort()
        command_times.sort()
        print("machines %d, %.0f s, %d reports (%.0f/s)" % (machines, wall, sent, sent / wall))
        print("console CPU %.1f%% of one core, peak RSS %.1f MiB" % (100 * cpu / wall, peak_rss_kib(web.pid) / 1024))
        print("reporting in the list: %d" % reporting)
        print("fleet list (%d machines): median %.1f ms, max %.1f ms; command: median %.1f ms, max %.1f ms" % (
            listed, 1000 * fleet_times[len(fleet_times) // 2], 1000 * fleet_times[-1],
            1000 * command_times[len(command_times) // 2], 1000 * command_times[-1]))
        return 0 if listed == machines and reporting == machines else 1
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
