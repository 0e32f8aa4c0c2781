#!/usr/bin/env bash
# Idle memory of `--nogui` over a collection beside the Music Player Daemon's over the
# same folder: RSS, PSS and anonymous memory once each has settled on its existing index
# (Elvoria's start-up rescan included), alternating rounds. Everything runs in a network
# namespace of its own (root). Make the collection with bench/make_library.sh DIR 50000.
#   bench/idle_memory.sh MUSIC_DIR [BUILD_DIR] [ROUNDS=6]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
MUSIC="$(cd "${1:?usage: idle_memory.sh MUSIC_DIR [BUILD_DIR] [ROUNDS]}" && pwd)"
BUILD="${2:-$ROOT/build/release}"
ROUNDS="${3:-6}"
[ -x "$BUILD/bin/elvoria" ] || { echo "no program at $BUILD/bin/elvoria"; exit 1; }
command -v mpd >/dev/null || { echo "missing mpd (scripts/install-deps --tests)"; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
unshare -n sh -c 'ip link set lo up && exec python3 "$@"' sh \
  "$ROOT/bench/idle_memory.py" "$ROUNDS" "$BUILD/bin/elvoria" "$MUSIC" "$WORK"
