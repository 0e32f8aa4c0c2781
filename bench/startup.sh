#!/usr/bin/env bash
# Start-up figures: process start to `--check` done, to `--nogui` ready (nogui.txt
# written) and to the window's page loaded, with wall and CPU time, medians over
# ROUNDS rounds (default 10). Given a second build (say one of the previous commit), the
# two alternate round by round, their order swapped each round, and the medians of the
# per-round ratios come out too. Needs a release build, Xvfb, unshare and ip (root: every
# run has a network namespace of its own, since the diagnostic runs a discovery).
#   bench/startup.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
PROGRAMS=("$BUILD/bin/elvoria")
[ $# -ge 2 ] && PROGRAMS+=("$2/bin/elvoria")
for p in "${PROGRAMS[@]}"; do [ -x "$p" ] || { echo "no program at $p"; exit 1; }; done

n=151
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
DISPLAY_NUM=":$n"
Xvfb "$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
trap 'kill "$XVFB" 2>/dev/null || true; wait "$XVFB" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done

# Without compositing the figures do not depend on what GL the machine offers.
python3 "$ROOT/bench/startup_rounds.py" "$DISPLAY_NUM" "${ROUNDS:-10}" "${PROGRAMS[@]}"
