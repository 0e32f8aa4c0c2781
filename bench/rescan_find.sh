#!/usr/bin/env bash
# Elvoria's no-change rescan beside the bare listing `find DIR -printf '%T@ %p\n'`, in
# alternating rounds (the order swapped every round); medians of the per-round ratios
# of wall time, CPU time and peak memory.
# usage: bench/rescan_find.sh DIR [BENCH_BINARY] [ROUNDS=9]
set -euo pipefail
DIR="${1:?usage: rescan_find.sh DIR [bench_library_scan] [ROUNDS]}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${2:-$ROOT/build-rel/bench/bench_library_scan}"
[ -x "$BIN" ] || { echo "build it first: cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel bench_library_scan"; exit 1; }
exec /usr/bin/python3 "$ROOT/bench/side_by_side.py" find "$DIR" "$BIN" "${3:-9}"
