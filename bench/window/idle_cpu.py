#!/usr/bin/python3
"""CPU used by the open window while nothing happens: the app and its WebKit processes.

Run inside an X display and a session bus:
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        /usr/bin/python3 bench/window/idle_cpu.py --app build/src/parvelin \\
        --relay build/relay/parvelin-relay [--seconds 60] [--settle 10]

Starts a relay on loopback, registers a device "Ann" and pairs it with "Bob" through two headless
instances, then opens Ann's window (the same configuration) and, once it settled, counts the CPU
time (utime + stime from /proc/PID/stat) of the app and every process below it over --seconds.
For comparison the same window is measured unregistered (the registration view: no polling, no
snapshots), the floor of the web view itself. Prints both as a share of one core; exits 1 when
the registered window uses 0.2% or more."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

GOAL = 0.2  # percent of one core
TICK = os.sysconf("SC_CLK_TCK")


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(pids):
    """utime + stime of each process, by pid (processes that ended are left out)."""
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        ticks[pid] = (comm, int(fields[11]) + int(fields[12]))
    return ticks


def measure(app, env, seconds, settle):
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        pids = descendants(proc.pid)
        before = cpu_ticks(pids)
        start = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - start
        after = cpu_ticks(pids)
        per = {}
        for pid, (comm, t) in after.items():
            if pid in before:
                per[comm] = per.get(comm, 0) + t - before[pid][1]
        total = sum(per.values())
        return 100.0 * total / TICK / elapsed, {k: v / TICK for k, v in per.items()}, elapsed
    finally:
        proc.terminate()
        proc.wait(20)


class Headless:
    def __init__(self, app, env):
        self.proc = subprocess.Popen([app, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.next_id = 0

    def call(self, method, *args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "call": method,
                                          "args": list(args)}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result")
        raise RuntimeError(f"{method}: no answer")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(20)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--relay", required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--settle", type=float, default=10)
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("idle_cpu: run inside xvfb-run and dbus-run-session")
    tmp = tempfile.mkdtemp(prefix="pv-idle-")
    relay = subprocess.Popen([args.relay, "--listen", "127.0.0.1:0", "--data",
                              os.path.join(tmp, "relay")], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        url = "http://" + relay.stdout.readline().strip()[len("listening on "):]

        def env_for(who):
            d = os.path.join(tmp, who)
            os.makedirs(os.path.join(d, "downloads"), exist_ok=True)
            return dict(os.environ, HOME=d, XDG_CONFIG_HOME=os.path.join(d, "config"),
                        XDG_DATA_HOME=os.path.join(d, "data"),
                        PARVELIN_CONFIG_FILE=os.path.join(d, "config.json"),
                        PARVELIN_PREFS_FILE=os.path.join(d, "prefs.json"),
                        PARVELIN_DOWNLOAD_DIR=os.path.join(d, "downloads"),
                        PARVELIN_SERVER=url, WEBKIT_DISABLE_DMABUF_RENDERER="1")

        floor, floor_per, _ = measure(args.app, env_for("new"), args.seconds, args.settle)

        ann, bob = Headless(args.app, env_for("ann")), Headless(args.app, env_for("bob"))
        ann.call("Register", url, "Ann")
        bob.call("Register", url, "Bob")
        bob.call("JoinPairing", ann.call("CreatePairing")["code"])
        ann.close()
        idle, idle_per, elapsed = measure(args.app, env_for("ann"), args.seconds, args.settle)
        bob.close()
    finally:
        relay.terminate()
        relay.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)

    def show(label, share, per):
        parts = ", ".join(f"{k} {v:.2f} s" for k, v in sorted(per.items()) if v > 0)
        print(f"{label}: {share:.3f}% of one core ({parts or 'no CPU time'})")
    print(f"idle window over {elapsed:.0f} s, after {args.settle:.0f} s to settle")
    show("registered, one friend, polling", idle, idle_per)
    show("unregistered (web view floor)", floor, floor_per)
    print(f"goal: under {GOAL}% -> {'met' if idle < GOAL else 'MISSED'}")
    sys.exit(0 if idle < GOAL else 1)


if __name__ == "__main__":
    main()
