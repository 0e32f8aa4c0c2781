#!/usr/bin/env bash
# Side by side over one folder, in alternating rounds (the order swapped every round):
# Elvoria's first scan and no-change rescan beside the Music Player Daemon's database
# update, first and unchanged. Reports medians of the per-round ratios of wall time,
# CPU time and peak memory. MPD runs in the foreground with a throw-away configuration
# (loopback only, no zeroconf, null output), a fresh one every round.
# usage: bench/compare_mpd.sh DIR [BENCH_BINARY] [ROUNDS=5]
set -euo pipefail
DIR="${1:?usage: compare_mpd.sh DIR [bench_library_scan] [ROUNDS]}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${2:-$ROOT/build-rel/bench/bench_library_scan}"
[ -x "$BIN" ] || { echo "build it first: cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel bench_library_scan"; exit 1; }
for tool in mpd mpc; do command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps --tests)"; exit 1; }; done
exec /usr/bin/python3 "$ROOT/bench/side_by_side.py" mpd "$DIR" "$BIN" "${3:-5}"
