#!/usr/bin/env bash
# The page over a 5,000-album library, as a phone sees it: time from page load to the
# first album cards on screen (median of 5), the frame rate while scrolling the grid,
# and the page's memory after a minute of browsing.
# The program runs in French: its code line is read from nogui.txt.
#   bench/page_grid.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
WORK="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
DATA="$WORK/Elvoria"
mkdir -p "$DATA"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
MEDIA=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "{\"port\": $MEDIA, \"remote_port\": $PORT}" > "$DATA/config.json"

# A first start lays out the database; the albums are then written straight into it.
ELVORIA_LANG=fr XDG_DATA_HOME="$WORK" "$BUILD/bin/elvoria" --nogui >/dev/null 2>&1 & PID=$!
until [ -s "$DATA/nogui.txt" ]; do sleep 0.1; done
kill "$PID"; wait "$PID" 2>/dev/null || true
python3 - "$DATA/library.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for i in range(5000):
    artist, title = f"Artist {i // 4}", f"Album {i:04d}"
    key = f"{artist.lower()}\x1f{title.lower()}"
    cur = db.execute("INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, album_key,"
                     " track_no, disc_no, year, genre, duration, added_at, kind, codec, sample_rate, bits)"
                     " VALUES (?, 0, 1, ?, ?, ?, ?, ?, 1, 1, '1999', 'Rock', 200, 1700000000, 'audio', 'FLAC', 44100, 16)",
                     (f"/music/{artist}/{title}/01.flac", "Song", artist, artist, title, key))
    db.execute("INSERT INTO albums (key, title, artist, year, track_count, duration, cover_track_id, added_at, retro)"
               " VALUES (?, ?, ?, '1999', 1, 200, ?, 1700000000, 0)", (key, title, artist, cur.lastrowid))
db.commit()
PY
rm -f "$DATA/nogui.txt"
ELVORIA_LANG=fr XDG_DATA_HOME="$WORK" "$BUILD/bin/elvoria" --nogui >/dev/null 2>&1 & PID=$!
until grep -q "Code de jumelage" "$DATA/nogui.txt" 2>/dev/null; do sleep 0.1; done
CODE=$(sed -n 's/^Code de jumelage (10 minutes) : //p' "$DATA/nogui.txt")
(cd "$ROOT/tests/e2e" && node "${PAGE_SCRIPT:-$ROOT/bench/page_grid.mjs}" "http://127.0.0.1:$PORT" "$CODE")
