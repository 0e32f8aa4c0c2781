#!/usr/bin/env python3
"""Start-up rounds for bench/startup.sh: `--check` done, `--nogui` ready (nogui.txt
written) and the window's page loaded ("Interface prête" in the debug log), for one
program or two side by side. Every run is in a network namespace of its own (the
diagnostic runs a discovery); the page reaches the program on that namespace's loopback.
With two programs the rounds alternate them and swap their order each round, and the
figures are medians of the per-round ratios.

usage: startup_rounds.py DISPLAY ROUNDS PROGRAM [BASELINE]
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
# Inside the private namespace nothing else listens; still not the program's defaults.
PORTS = {"port": 28765, "remote_port": 34565}


def in_netns(argv):
    # Loopback comes up first; the program then replaces the shell.
    return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + argv


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Data:
    def __init__(self, settings):
        self.base = tempfile.mkdtemp(prefix="elvoria-startup-")
        self.folder = os.path.join(self.base, "Elvoria")
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump({**PORTS, **settings}, f)

    def env(self, display=""):
        env = dict(os.environ, XDG_DATA_HOME=self.base, DISPLAY=display, WAYLAND_DISPLAY="")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def path(self, name):
        return os.path.join(self.folder, name)

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


def run_check(program, data):
    t0 = time.perf_counter()
    child = subprocess.Popen(in_netns([program, "--check"]), env=data.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{program} --check failed ({status})")
    return wall, usage.ru_utime + usage.ru_stime


def run_namespace_alone(program, data):
    # What every figure below includes besides the program: unshare, sh and ip.
    t0 = time.perf_counter()
    child = subprocess.Popen(in_netns(["true"]))
    _, _, usage = os.wait4(child.pid, 0)
    return time.perf_counter() - t0, usage.ru_utime + usage.ru_stime


def run_until(program, data, args, display, ready):
    t0 = time.perf_counter()
    child = subprocess.Popen(in_netns([program] + args), env=data.env(display),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = t0 + 60
    while not ready():
        if child.poll() is not None:
            raise SystemExit(f"{program} {' '.join(args)} ended before it was ready")
        if time.perf_counter() > deadline:
            child.kill()
            raise SystemExit(f"{program} {' '.join(args)} not ready within 60 s")
        time.sleep(0.002)
    wall = time.perf_counter() - t0
    # unshare and sh both exec: the program runs under the child's own pid.
    cpu = cpu_of(child.pid)
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    return wall, cpu


def run_nogui(program, data, display):
    nogui = data.path("nogui.txt")
    if os.path.exists(nogui):
        os.remove(nogui)
    return run_until(program, data, ["--nogui"], "", lambda: os.path.exists(nogui))


def run_page(program, data, display):
    log = data.path("debug.log")
    if os.path.exists(log):
        os.remove(log)

    def ready():
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                return "Interface prête" in f.read()
        except FileNotFoundError:
            return False

    return run_until(program, data, [], display, ready)


def spread(values, digits):
    """A median with the smallest and largest value beside it."""
    if not values:
        return "-"
    m = statistics.median(values)
    return f"median {m:.{digits}f} (min {min(values):.{digits}f}, max {max(values):.{digits}f})"


def main():
    display, rounds, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    check_data, nogui_data = Data({}), Data({})
    page_data = Data({"elite": True, "debug_log": True})
    figures = {}  # (figure, program index) -> list of (wall, cpu)
    loads = []
    try:
        # One unmeasured pass warms the page cache and the browser's storage.
        for program in programs:
            run_check(program, check_data)
            run_nogui(program, nogui_data, display)
            run_page(program, page_data, display)
        for r in range(rounds):
            order = list(range(len(programs)))
            if r % 2:
                order.reverse()
            for i in order:
                p = programs[i]
                figures.setdefault(("namespace", i), []).append(run_namespace_alone(p, check_data))
                figures.setdefault(("check", i), []).append(run_check(p, check_data))
                figures.setdefault(("nogui ready", i), []).append(run_nogui(p, nogui_data, display))
                figures.setdefault(("page loaded", i), []).append(run_page(p, page_data, display))
            loads.append(os.getloadavg()[0])
    finally:
        for d in (check_data, nogui_data, page_data):
            d.remove()

    names = ["namespace", "check", "nogui ready", "page loaded"]
    for i, p in enumerate(programs):
        print(f"[{i}] {p}")
    for name in names:
        for i in range(len(programs)):
            runs = figures[(name, i)]
            print(f"{name:12s} [{i}] wall {spread([w * 1000 for w, _ in runs], 1)} ms   "
                  f"CPU {spread([c * 1000 for _, c in runs], 1)} ms")
        if len(programs) == 2 and name != "namespace":
            a, b = figures[(name, 0)], figures[(name, 1)]
            wall_ratio = spread([x[0] / y[0] for x, y in zip(a, b)], 2)
            cpu_ratio = spread([x[1] / y[1] for x, y in zip(a, b) if y[1] > 0], 2)
            print(f"{name:12s} [0]/[1] per-round ratios: wall {wall_ratio}, CPU {cpu_ratio}")
    print(f"load average (1 min) over the rounds: {spread(loads, 2)}")


if __name__ == "__main__":
    main()
