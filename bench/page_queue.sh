#!/usr/bin/env bash
# The page's queue with a 50,000-track library in it, as a PC window and a phone see it:
# time to open the queue (median of 5), DOM nodes it adds, and long tasks while the
# music plays with the queue open. See page_queue.mjs. The page runs in French (its labels
# are the selectors).
#   bench/page_queue.sh [BUILD_DIR] [TRACKS=50000]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
TRACKS="${2:-50000}"
WORK="$(mktemp -d)"
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"' EXIT
DATA="$WORK/Elvoria"
mkdir -p "$DATA" "$WORK/files"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
MEDIA=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "{\"port\": $MEDIA, \"remote_port\": $PORT}" > "$DATA/config.json"
# The first tracks play (a minute of tone each); the others only need to be listed.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:duration=60" "$WORK/files/tone.flac"
# Hard links: the media server refuses a link that leads outside the music folders.
for i in $(seq 0 9); do ln "$WORK/files/tone.flac" "$WORK/files/t$i.flac"; done

ELVORIA_LANG=fr XDG_DATA_HOME="$WORK" "$BUILD/bin/elvoria" --nogui >/dev/null 2>&1 & PID=$!
until [ -s "$DATA/nogui.txt" ]; do sleep 0.1; done
kill "$PID"; wait "$PID" 2>/dev/null || true
python3 - "$DATA/library.db" "$TRACKS" "$WORK/files" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
tracks, files = int(sys.argv[2]), sys.argv[3]
per_album = 10
for a in range((tracks + per_album - 1) // per_album):
    artist, title = f"Artist {a // 5:04d}", f"Album {a:05d}"
    key = f"{artist.lower()}\x1f{title.lower()}"
    first = None
    for n in range(1, per_album + 1):
        i = a * per_album + n - 1
        if i >= tracks: break
        path = f"{files}/t{i}.flac" if i < 10 else f"/music/{artist}/{title}/{n:02d}.flac"
        cur = db.execute("INSERT INTO tracks (path, subsong, mtime, title, artist, album_artist, album, album_key,"
                         " track_no, disc_no, year, genre, duration, added_at, kind, codec, sample_rate, bits)"
                         " VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?, 1, '1999', 'Rock', 60, 1700000000, 'audio', 'FLAC', 44100, 16)",
                         (path, f"Song {i:05d}", artist, artist, title, key, n))
        first = first or cur.lastrowid
    db.execute("INSERT INTO albums (key, title, artist, year, track_count, duration, cover_track_id, added_at, retro)"
               " VALUES (?, ?, ?, '1999', ?, ?, ?, 1700000000, 0)", (key, title, artist, per_album, per_album * 60, first))
db.commit()
PY
rm -f "$DATA/nogui.txt"
ELVORIA_LANG=fr XDG_DATA_HOME="$WORK" "$BUILD/bin/elvoria" --nogui >/dev/null 2>&1 & PID=$!
until grep -q "Code de jumelage" "$DATA/nogui.txt" 2>/dev/null; do sleep 0.1; done
CODE=$(sed -n 's/^Code de jumelage (10 minutes) : //p' "$DATA/nogui.txt")
(cd "$ROOT/tests/e2e" && node "${PAGE_SCRIPT:-$ROOT/bench/page_queue.mjs}" "http://127.0.0.1:$PORT" "$CODE")
