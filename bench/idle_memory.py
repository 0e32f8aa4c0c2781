#!/usr/bin/env python3
"""Rounds for bench/idle_memory.sh: Elvoria --nogui and MPD over the same collection,
each started afresh on its existing index and measured once it has settled (less than
20 ms of CPU time over 3 s). Rounds alternate the two and swap their order each round;
the figures are medians, and the medians of the per-round ratios Elvoria/MPD.
Run inside a network namespace of its own (idle_memory.sh sees to it).

usage: idle_memory.py ROUNDS ELVORIA MUSIC_DIR WORK_DIR
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_of(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Anonymous"):
                out[key] = int(rest.split()[0]) / 1024
    return out


def settle(child, what, limit=900):
    start = time.time()
    last, quiet = None, 0
    while quiet < 6:
        if child.poll() is not None:
            raise SystemExit(f"{what} ended ({child.returncode})")
        if time.time() - start > limit:
            raise SystemExit(f"{what} never settled")
        time.sleep(0.5)
        now = cpu_of(child.pid)
        quiet = quiet + 1 if last is not None and now - last < 0.02 else 0
        last = now
    return last


def stop(child):
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


class Elvoria:
    name = "Elvoria --nogui"

    def __init__(self, program, music, work):
        self.program = program
        self.home = os.path.join(work, "elvoria")
        folder = os.path.join(self.home, "Elvoria")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"port": 28765, "remote_port": 34565, "music_folders": [music]}, f)

    def start(self):
        env = dict(os.environ, XDG_DATA_HOME=self.home, DISPLAY="", WAYLAND_DISPLAY="")
        return subprocess.Popen([self.program, "--nogui"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)


class Mpd:
    name = "MPD"

    def __init__(self, music, work):
        self.dir = os.path.join(work, "mpd")
        os.makedirs(self.dir, exist_ok=True)
        self.conf = os.path.join(self.dir, "mpd.conf")
        with open(self.conf, "w") as f:
            f.write(f'''music_directory "{music}"
db_file "{self.dir}/database"
log_file "{self.dir}/log"
state_file "{self.dir}/state"
bind_to_address "127.0.0.1"
port "26600"
auto_update "no"
zeroconf_enabled "no"
audio_output {{
  type "null"
  name "null"
}}
''')

    def start(self):
        # Without a database file MPD builds one at start-up.
        return subprocess.Popen(["mpd", "--no-daemon", self.conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)


def main():
    rounds, program, music, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    peers = [Elvoria(program, music, work), Mpd(music, work)]
    # First starts index the collection; they are not measured.
    for peer in peers:
        child = peer.start()
        settle(child, peer.name)
        stop(child)
    figures = {0: [], 1: []}
    for r in range(rounds):
        order = [0, 1] if r % 2 == 0 else [1, 0]
        for i in order:
            t0 = time.time()
            child = peers[i].start()
            cpu = settle(child, peers[i].name)
            mem = memory_of(child.pid)
            mem["cpu"] = cpu
            mem["settled"] = time.time() - t0
            stop(child)
            figures[i].append(mem)
            print(f"round {r + 1} {peers[i].name:16s} RSS {mem['Rss']:6.1f} MiB  PSS {mem['Pss']:6.1f} MiB  "
                  f"anonymous {mem['Anonymous']:6.1f} MiB  CPU {cpu:5.2f} s", flush=True)
    print()
    for i, peer in enumerate(peers):
        med = {k: statistics.median(m[k] for m in figures[i]) for k in figures[i][0]}
        print(f"{peer.name:16s} median RSS {med['Rss']:6.1f} MiB  PSS {med['Pss']:6.1f} MiB  "
              f"anonymous {med['Anonymous']:6.1f} MiB  CPU to settle {med['cpu']:5.2f} s")
    pairs = list(zip(figures[0], figures[1]))
    for key, label in (("Rss", "RSS"), ("Pss", "PSS"), ("cpu", "CPU")):
        ratio = statistics.median(a[key] / b[key] for a, b in pairs if b[key] > 0)
        print(f"Elvoria/MPD {label}: median of per-round ratios {ratio:.2f}")


if __name__ == "__main__":
    main()
