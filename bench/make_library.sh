#!/usr/bin/env bash
# Writes a test collection of small tagged files: MP3, FLAC, Ogg Vorbis and M4A, one
# format per album, in Artist/Album/NN Title.ext folders.
# usage: bench/make_library.sh DIR [FILES=20000] [ALBUMS=500]
set -euo pipefail
DIR="${1:?usage: make_library.sh DIR [FILES] [ALBUMS]}"
FILES="${2:-20000}"
ALBUMS="${3:-500}"
PER_ALBUM=$(( (FILES + ALBUMS - 1) / ALBUMS ))

mkdir -p "$DIR"
TEMPLATES="$(mktemp -d)"
trap 'rm -rf "$TEMPLATES"' EXIT

# One second of tone per format; every file is a tagged copy of one of these.
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -c:a libmp3lame -b:a 64k "$TEMPLATES/t.mp3"
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -c:a flac "$TEMPLATES/t.flac"
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -c:a libvorbis -q:a 0 "$TEMPLATES/t.ogg"
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -c:a aac -b:a 64k "$TEMPLATES/t.m4a"

exts=(mp3 flac ogg m4a)
genres=(Rock Jazz Pop Electro Classique Folk Metal Soul)
jobs_file="$TEMPLATES/jobs"
: >"$jobs_file"
n=0
for ((a = 0; a < ALBUMS && n < FILES; a++)); do
  ext=${exts[$((a % 4))]}
  artist="Artist $((a / 5))"
  album="Album $a"
  year=$((1960 + a % 60))
  genre=${genres[$((a % 8))]}
  folder="$DIR/$artist/$album"
  mkdir -p "$folder"
  for ((t = 1; t <= PER_ALBUM && n < FILES; t++, n++)); do
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$ext" "$artist" "$album" "$t" "$year" "$genre" \
      "$PER_ALBUM" "$(printf '%s/%02d Song %d.%s' "$folder" "$t" "$t" "$ext")" >>"$jobs_file"
  done
done

# One process tags every file (a copy of its format's template): an ffmpeg run per file
# made 100,000 files take an hour.
/usr/bin/python3 - "$TEMPLATES" "$jobs_file" <<'PY'
import os, shutil, sys
from mutagen.easyid3 import EasyID3
from mutagen.easymp4 import EasyMP4
from mutagen.flac import FLAC
from mutagen.oggvorbis import OggVorbis
templates, jobs = sys.argv[1], sys.argv[2]
openers = {"mp3": EasyID3, "flac": FLAC, "ogg": OggVorbis, "m4a": EasyMP4}
with open(jobs, encoding="utf-8") as lines:
    for line in lines:
        ext, artist, album, track, year, genre, total, out = line.rstrip("\n").split("\t")
        try:
            if os.path.getsize(out) > 0:
                continue
        except OSError:
            pass
        shutil.copyfile(f"{templates}/t.{ext}", out)
        if ext == "mp3":
            tags = EasyID3()
        else:
            tags = openers[ext](out)
        tags["title"] = f"Song {track}"
        tags["artist"] = artist
        tags["albumartist"] = artist
        tags["album"] = album
        tags["tracknumber"] = f"{track}/{total}"
        tags["date"] = year
        tags["genre"] = genre
        tags.save(out) if ext == "mp3" else tags.save()
PY
echo "make_library: $(find "$DIR" -type f | wc -l) files in $DIR"
