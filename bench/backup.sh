#!/usr/bin/env bash
# Backup figures on a 50,000-track library with 2,000 covers, in one run:
#   - `elvoria --backup` beside `sqlite3 .backup` plus `zip -r` of the same files
#     (seconds and archive size, median of 5 runs each);
#   - the start-up time a staged restore adds: a headless start up to nogui.txt with
#     and without a restore waiting (median of 5 each).
#   bench/backup.sh [BUILD_DIR]     (a release build: -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
PROGRAM="$BUILD/bin/elvoria"
TRACKS="${TRACKS:-50000}"
COVERS="${COVERS:-2000}"
RUNS="${RUNS:-5}"
WORK="$(mktemp -d)"
[ -n "${KEEP:-}" ] && echo "work: $WORK" || trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/home/Elvoria"
mkdir -p "$DATA/covers"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
printf '{"music_folders": ["/music"], "port": %s, "remote_port": %s}\n' "$(free_port)" "$(free_port)" > "$DATA/config.json"

# The program creates its own schema; the rows are then written straight into it.
XDG_DATA_HOME="$WORK/home" "$PROGRAM" --export-plays "$WORK/none.json" >/dev/null
sqlite3 "$DATA/library.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $TRACKS)
INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, album_key,
                    duration, added_at, kind, codec)
SELECT i, '/music/Artist ' || (i % 800) || '/Album ' || (i % 4000) || '/' || i || ' Track title.flac',
       0, 1700000000, 'Track title ' || i, 'Artist ' || (i % 800), 'Artist ' || (i % 800),
       'Album ' || (i % 4000), 'artist ' || (i % 800) || char(31) || 'album ' || (i % 4000),
       180 + (i % 120), 1700000000, 'audio', 'FLAC' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $TRACKS / 5)
INSERT INTO plays (path, subsong, count, last_played)
SELECT '/music/Artist ' || (i % 800) || '/Album ' || (i % 4000) || '/' || i || ' Track title.flac',
       0, 1 + i % 9, 1700000000 + i FROM n;
SQL
# Covers are JPEG data, which does not compress: random bytes of 20 to 80 KB.
python3 - "$DATA/covers" "$COVERS" <<'PY'
import hashlib, os, random, sys
folder, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(n):
    name = hashlib.sha1(str(i).encode()).hexdigest() + (".demo.img" if i % 10 == 0 else ".img")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(rng.randbytes(rng.randint(20000, 80000)))
PY
echo "library: $(stat -c %s "$DATA/library.db") bytes, $TRACKS tracks; covers: $COVERS, $(du -sb "$DATA/covers" | cut -f1) bytes"

now() { date +%s.%N; }

# One headless start: until nogui.txt is written, then stopped.
start_once() {
  rm -f "$DATA/nogui.txt"
  local t0 t1
  t0=$(now)
  XDG_DATA_HOME="$WORK/home" ELVORIA_NO_UADE=1 "$PROGRAM" --nogui >/dev/null 2>&1 &
  local pid=$!
  until [ -s "$DATA/nogui.txt" ]; do sleep 0.002; done
  t1=$(now)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$t1 - $t0" | bc
}
# A first start settles the library (albums built from the rows written above), so
# that the archive holds what a real library holds and both starts below do the same.
start_once >/dev/null

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

elvoria_times=(); reference_times=()
for _ in $(seq "$RUNS"); do
  rm -f "$WORK/elvoria.zip"
  t0=$(now); XDG_DATA_HOME="$WORK/home" "$PROGRAM" --backup "$WORK/elvoria.zip" >/dev/null; t1=$(now)
  elvoria_times+=("$(echo "$t1 - $t0" | bc)")
  rm -f "$WORK/ref.zip" "$WORK/x.db"
  t0=$(now)
  sqlite3 "$DATA/library.db" ".backup '$WORK/x.db'"
  (cd "$DATA" && cp "$WORK/x.db" library.copy.db && zip -qr "$WORK/ref.zip" config.json library.copy.db covers -x 'covers/local/*' && rm library.copy.db)
  t1=$(now)
  reference_times+=("$(echo "$t1 - $t0" | bc)")
done
printf 'elvoria --backup:             median %.2f s, archive %s bytes\n' \
  "$(printf '%s\n' "${elvoria_times[@]}" | median)" "$(stat -c %s "$WORK/elvoria.zip")"
printf 'sqlite3 .backup + zip -r:     median %.2f s, archive %s bytes\n' \
  "$(printf '%s\n' "${reference_times[@]}" | median)" "$(stat -c %s "$WORK/ref.zip")"

# Scans of /music would run in the background; the folder does not exist, so none runs.
# Restoring over the same data folder replaces all 2,000 covers (the file system then
# frees the old ones); a new PC has none yet. Writes are flushed before each start.
plain=(); restored=(); fresh=()
for _ in $(seq "$RUNS"); do
  sync; plain+=("$(start_once)")
  XDG_DATA_HOME="$WORK/home" "$PROGRAM" --restore "$WORK/elvoria.zip" >/dev/null
  sync; restored+=("$(start_once)")
  [ ! -e "$DATA/import-pending" ] || { echo "restore not applied" >&2; exit 1; }
  XDG_DATA_HOME="$WORK/home" "$PROGRAM" --restore "$WORK/elvoria.zip" >/dev/null
  rm -rf "$DATA/covers"
  sync; fresh+=("$(start_once)")
done
p=$(printf '%s\n' "${plain[@]}" | median); r=$(printf '%s\n' "${restored[@]}" | median)
f=$(printf '%s\n' "${fresh[@]}" | median)
printf 'headless start:               median %.3f s\n' "$p"
printf 'start, restore over itself:   median %.3f s (adds %.3f s)\n' "$r" "$(echo "$r - $p" | bc)"
printf 'start, restore on a new PC:   median %.3f s (adds %.3f s)\n' "$f" "$(echo "$f - $p" | bc)"
