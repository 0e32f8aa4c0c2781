#!/usr/bin/python3
"""Rounds of two programs over one folder, in turn, the order swapped every round.

Reports, for wall time, CPU time (all threads) and peak resident memory, each
program's median and the median of the per-round ratios Elvoria / peer with their
smallest and largest, and the load average before, during and after. Other work on
the machine comes and goes; a ratio taken within one round sees the same load.

Each peak is the measured process's own: a child's rusage would carry this driver's
peak, which exec hands on to it.

  side_by_side.py mpd  DIR BENCH_BINARY [ROUNDS]   Elvoria's scans beside MPD's update
  side_by_side.py find DIR BENCH_BINARY [ROUNDS]   Elvoria's rescan beside find -printf
"""
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def run_child(argv, work):
    """Wall seconds, CPU seconds and peak RSS in MiB of one process. GNU time starts it
    from its own small address space and reports the peak of that child alone."""
    peak = f"{work}/peak"
    t = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, *argv],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    with open(peak) as f:
        rss = int(f.read().split()[-1]) / 1024
    os.remove(peak)
    return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "rss": rss}


def load():
    return os.getloadavg()[0]


def elvoria(binary, folder, db, which):
    """One scan in its own process, as the bench binary times it (the scan alone)."""
    env = dict(os.environ, ELVORIA_BENCH_LIBRARY=folder, ELVORIA_BENCH_DB=db,
               ELVORIA_BENCH_ITERATIONS="1")
    out = subprocess.run([binary, f"--benchmark_filter=^{which}", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(f"Elvoria: {b.get('error_message')}")
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
    # The converters the scan ran count as its CPU, as MPD's decoders do inside MPD.
    cpu = b["cpu_time"] * scale + b.get("children_cpu_s", 0)
    return {"wall": b["real_time"] * scale, "cpu": cpu,
            "rss": b["peak_rss_MiB"], "tracks": b["tracks"]}


class Mpd:
    """A throw-away MPD in the foreground: loopback, a free port, no zeroconf, null
    output, an empty database pointed at the folder only once it is up."""

    def __init__(self, folder):
        self.work = tempfile.mkdtemp(prefix="elvoria-mpd-")
        os.mkdir(f"{self.work}/empty")
        os.symlink(f"{self.work}/empty", f"{self.work}/root")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(f"{self.work}/mpd.conf", "w") as c:
            c.write(f'''music_directory "{self.work}/root"
db_file "{self.work}/database"
log_file "{self.work}/log"
state_file "{self.work}/state"
bind_to_address "127.0.0.1"
port "{self.port}"
auto_update "no"
zeroconf_enabled "no"
audio_output {{
  type "null"
  name "null"
}}
''')
        self.proc = subprocess.Popen(["mpd", "--no-daemon", f"{self.work}/mpd.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if self.mpc("status", check=False) == 0:
                break
            time.sleep(0.05)
        else:
            self.close()
            sys.exit("mpd did not start")
        self.mpc("--wait", "update")
        os.remove(f"{self.work}/root")
        os.symlink(folder, f"{self.work}/root")

    def mpc(self, *args, check=True):
        r = subprocess.run(["mpc", "-q", "-h", "127.0.0.1", "-p", str(self.port), *args],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if check and r.returncode != 0:
            sys.exit(f"mpc {' '.join(args)} failed")
        return r.returncode

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def hwm(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def update(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        cpu, t = self.cpu(), time.monotonic()
        self.mpc("--wait", "update")
        return {"wall": time.monotonic() - t, "cpu": self.cpu() - cpu, "rss": self.hwm()}

    def songs(self):
        out = subprocess.run(["mpc", "-h", "127.0.0.1", "-p", str(self.port), "stats"],
                             capture_output=True, text=True).stdout
        return next((l.split()[1] for l in out.splitlines() if l.startswith("Songs:")), "?")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def spread(values):
    return statistics.median(values), min(values), max(values)


def report(title, rounds, names, loads):
    a, b = names
    print(f"{title}: {len(rounds)} rounds")
    for key, unit in (("wall", "s"), ("cpu", "s"), ("rss", "MiB")):
        ma, lo_a, hi_a = spread([r[a][key] for r in rounds])
        mb, lo_b, hi_b = spread([r[b][key] for r in rounds])
        ratios = [r[a][key] / r[b][key] for r in rounds if r[b][key] > 0]
        line = (f"  {key:4} {a} {ma:9.3f} {unit:3} ({lo_a:.3f}-{hi_a:.3f})  "
                f"{b} {mb:9.3f} {unit:3} ({lo_b:.3f}-{hi_b:.3f})")
        if ratios:
            m, lo, hi = spread(ratios)
            line += f"  median ratio {a}/{b} {m:.3f} (min {lo:.3f}, max {hi:.3f})"
        print(line)
    m, lo, hi = spread(loads)
    print(f"  load average (1 min) over the rounds: median {m:.2f} (min {lo:.2f}, max {hi:.2f})")


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("mpd", "find"):
        sys.exit(__doc__)
    mode, folder, binary = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    files = sum(len(f) for _, _, f in os.walk(folder))
    # Warm the cache for everyone alike.
    subprocess.run(["find", folder, "-type", "f", "-exec", "cat", "{}", "+"],
                   stdout=subprocess.DEVNULL, check=True)
    work = tempfile.mkdtemp(prefix="elvoria-side-")
    db = f"{work}/library.db"
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    loads = []
    try:
        if mode == "find":
            elvoria(binary, folder, db, "BM_FirstScan")
            rounds = []
            for r in range(count):
                got = {}
                order = ["Elvoria", "find"] if r % 2 == 0 else ["find", "Elvoria"]
                for who in order:
                    if who == "Elvoria":
                        got[who] = elvoria(binary, folder, db, "BM_Rescan")
                    else:
                        got[who] = run_child(["find", folder, "-printf", "%T@ %p\n"], work)
                rounds.append(got)
                loads.append(load())
            print(f"files: {files}")
            report("no-change rescan beside find -printf", rounds, ("Elvoria", "find"), loads)
            return
        first, again = [], []
        songs = tracks = "?"
        for r in range(count):
            f, g = {}, {}
            order = ["Elvoria", "MPD"] if r % 2 == 0 else ["MPD", "Elvoria"]
            for who in order:
                if who == "Elvoria":
                    f[who] = elvoria(binary, folder, db, "BM_FirstScan")
                    g[who] = elvoria(binary, folder, db, "BM_Rescan")
                    tracks = int(f[who]["tracks"])
                else:
                    mpd = Mpd(folder)
                    try:
                        f[who] = mpd.update()
                        g[who] = mpd.update()
                        songs = mpd.songs()
                    finally:
                        mpd.close()
            first.append(f)
            again.append(g)
            loads.append(load())
            print(f"round {r + 1}: first scan Elvoria {f['Elvoria']['wall']:.3f} s, "
                  f"MPD {f['MPD']['wall']:.3f} s, load {loads[-1]:.2f}", file=sys.stderr)
        print(f"files: {files} (Elvoria tracks {tracks}, MPD songs {songs})")
        report("first scan beside MPD's first update", first, ("Elvoria", "MPD"), loads)
        report("no-change rescan beside MPD's unchanged update", again, ("Elvoria", "MPD"), loads)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
