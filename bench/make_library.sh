#!/usr/bin/env bash
# Writes a collector's library of FILES files (200,000 and 1,000,000 are the sizes the
# scan benchmarks use): tagged albums, about a third of the files (MP3 and FLAC mostly,
# some Ogg Vorbis and M4A; one album in six a set of two or three discs in "Disc N"
# folders), and the rest retro files in their own folders, as collections come:
# Modules/<author>/ (MOD, XM, S3M, IT), C64Music/MUSICIANS/<letter>/<author>/ (PSID),
# Games/<system>/<game>/ (NSF, SPC, VGM) and MIDI/<set>/.
# Every file is a template with its own tags written in: MP3 and FLAC tags and the retro
# headers are built here byte by byte (a tagging library per file would take hours at a
# million files); SPC dumps, 64 KiB each, are hard links to one per game.
# usage: bench/make_library.sh DIR [FILES=20000] [SEED=1]
set -euo pipefail
DIR="${1:?usage: make_library.sh DIR [FILES] [SEED]}"
FILES="${2:-20000}"
SEED="${3:-1}"

mkdir -p "$DIR"
TEMPLATES="$(mktemp -d)"
trap 'rm -rf "$TEMPLATES"' EXIT

# A few seconds of sound per format; every album file is one of these, tagged.
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
for f in 440 554 659; do
  ff -f lavfi -i "sine=frequency=$f:duration=1" -ac 2 -c:a libmp3lame -b:a 96k \
    -write_id3v2 0 -write_xing 0 "$TEMPLATES/t$f.mp3"
  ff -f lavfi -i "sine=frequency=$f:duration=1" -ac 2 -sample_fmt s16 -c:a flac "$TEMPLATES/t$f.flac"
done
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -c:a libvorbis -q:a 0 "$TEMPLATES/t.ogg"
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -c:a aac -b:a 64k "$TEMPLATES/t.m4a"

/usr/bin/python3 - "$TEMPLATES" "$DIR" "$FILES" "$SEED" <<'PY'
import os, random, struct, sys
from mutagen.easymp4 import EasyMP4
from mutagen.oggvorbis import OggVorbis

templates, root, total, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
SYL = ["ka", "lo", "mi", "ra", "ne", "to", "su", "vi", "dé", "an", "or", "el", "zu", "ba",
       "ché", "qu", "ix", "ström", "ø", "ya"]
GENRES = ["Rock", "Jazz", "Pop", "Electro", "Classique", "Folk", "Metal", "Soul", "Chiptune"]


def word(n=None):
    return "".join(rng.choice(SYL) for _ in range(n or rng.randint(2, 4))).capitalize()


def name():
    return " ".join(word() for _ in range(rng.randint(1, 3)))


def safe(s):
    return s.replace("/", "-")


def read(path):
    with open(path, "rb") as f:
        return f.read()


made = 0


def write(path, data):
    global made
    with open(path, "wb") as f:
        f.write(data)
    made += 1


# --- MP3: an ID3v2.4 tag in front of the template's frames.
def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3(tags):
    body = b""
    for frame, value in tags:
        data = b"\x03" + value.encode("utf-8")
        body += frame.encode() + syncsafe(len(data)) + b"\x00\x00" + data
    return b"ID3\x04\x00\x00" + syncsafe(len(body)) + body


# --- FLAC: the template's STREAMINFO and frames, a VORBIS_COMMENT of our own.
def flac_parts(data):
    assert data[:4] == b"fLaC"
    at, info = 4, None
    while True:
        head = data[at]
        length = int.from_bytes(data[at + 1:at + 4], "big")
        if head & 0x7F == 0:
            info = data[at + 4:at + 4 + length]
        at += 4 + length
        if head & 0x80:
            return info, data[at:]


def flac(parts, tags):
    info, frames = parts
    vendor = b"elvoria bench"
    comments = b"".join(struct.pack("<I", len(c)) + c
                        for c in (f"{k}={v}".encode("utf-8") for k, v in tags))
    vc = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(tags)) + comments
    return (b"fLaC" + b"\x00" + len(info).to_bytes(3, "big") + info +
            b"\x84" + len(vc).to_bytes(3, "big") + vc + frames)


MP3 = [read(f"{templates}/t{f}.mp3") for f in (440, 554, 659)]
FLAC = [flac_parts(read(f"{templates}/t{f}.flac")) for f in (440, 554, 659)]
OTHER = {"ogg": (read(f"{templates}/t.ogg"), OggVorbis), "m4a": (read(f"{templates}/t.m4a"), EasyMP4)}


def album_files(budget):
    artist = name()
    album = name()
    year = str(rng.randint(1955, 2025))
    genre = rng.choice(GENRES)
    ext = rng.choices(["mp3", "flac", "ogg", "m4a"], [50, 38, 6, 6])[0]
    discs = rng.choice([2, 2, 3]) if rng.random() < 1 / 6 else 1
    per_disc = max(1, min(budget // discs, rng.randint(8, 16)))
    base = os.path.join(root, "Albums", safe(artist), f"{year} - {safe(album)}")
    n = 0
    for d in range(1, discs + 1):
        folder = os.path.join(base, f"Disc {d}") if discs > 1 else base
        os.makedirs(folder, exist_ok=True)
        for t in range(1, per_disc + 1):
            title = name()
            path = os.path.join(folder, f"{t:02d} {safe(title)}.{ext}")
            tags = [("title", title), ("artist", artist), ("albumartist", artist), ("album", album),
                    ("tracknumber", f"{t}/{per_disc}"), ("discnumber", f"{d}/{discs}"),
                    ("date", year), ("genre", genre)]
            if ext == "mp3":
                frames = dict(title="TIT2", artist="TPE1", albumartist="TPE2", album="TALB",
                              tracknumber="TRCK", discnumber="TPOS", date="TDRC", genre="TCON")
                write(path, id3([(frames[k], v) for k, v in tags]) + rng.choice(MP3))
            elif ext == "flac":
                write(path, flac(rng.choice(FLAC), [(k.upper(), v) for k, v in tags]))
            else:
                data, opener = OTHER[ext]
                write(path, data)
                f = opener(path)
                for k, v in tags:
                    f[k] = v
                f.save()
            n += 1
    return n


# --- Modules: a ProTracker module, and the headers of the other trackers' formats.
def mod(title):
    m = title.encode("latin-1", "replace")[:20].ljust(20, b"\0")
    sample = bytearray(30)
    sample[22:24] = (32).to_bytes(2, "big")
    sample[25] = 64
    sample[28:30] = (32).to_bytes(2, "big")
    m += bytes(sample) + bytes(30) * 30
    m += bytes([1, 127]) + bytes(128) + b"M.K."
    pattern = bytearray(64 * 16)
    for row in range(0, 64, 16):
        period = 320 if row % 32 else 428
        pattern[row * 16:row * 16 + 3] = bytes([period >> 8, period & 0xFF, 0x10])
    return m + bytes(pattern) + bytes((60 if i < 32 else 196) for i in range(64))


def xm(title):
    h = b"Extended Module: " + title.encode("latin-1", "replace")[:20].ljust(20, b"\0")
    h += b"\x1a" + b"FastTracker v2.00   " + struct.pack("<H", 0x0104)
    h += struct.pack("<IHHHHHHHH", 276, 1, 0, 1, 4, 0, 0, 6, 125) + bytes(256)
    return h + struct.pack("<IBHH", 9, 0, 64, 0)


def s3m(title):
    h = title.encode("latin-1", "replace")[:28].ljust(28, b"\0") + b"\x1a\x10\0\0"
    h += struct.pack("<HHHHHH", 1, 0, 0, 0, 0x1320, 2) + b"SCRM"
    h += bytes([64, 6, 125, 176, 0, 0]) + bytes(8) + struct.pack("<H", 0)
    return h + bytes(range(4)) + bytes([255] * 28) + b"\xff"


def it(title):
    h = b"IMPM" + title.encode("latin-1", "replace")[:26].ljust(26, b"\0") + b"\x04\x10"
    h += struct.pack("<HHHHHHHH", 1, 0, 0, 0, 0x0214, 0x0200, 9, 0)
    return h + bytes([128, 48, 6, 125, 128, 0]) + bytes(10) + bytes([32] * 64) + bytes([64] * 64) + b"\0"


def psid(title, author, released):
    h = b"PSID" + struct.pack(">HHHHHHHI", 2, 0x7C, 0, 0x1000, 0x101F, 1 if rng.random() < 0.8 else rng.randint(2, 8), 1, 0)
    for s in (title, author, released):
        h += s.encode("latin-1", "replace")[:32].ljust(32, b"\0")
    h += bytes(6)
    code = bytes([0x00, 0x10, 0xA9, 0x0F, 0x8D, 0x18, 0xD4, 0xA9, 0x11, 0x8D, 0x04, 0xD4, 0x60]
                 + [0xEA] * rng.randint(200, 3000) + [0x60])
    return h + code


def nsf(title, artist, year):
    h = b"NESM\x1a\x01" + bytes([rng.randint(1, 20), 1]) + struct.pack("<HHH", 0x8000, 0x8000, 0x8003)
    for s in (title, artist, year):
        h += s.encode("latin-1", "replace")[:31].ljust(32, b"\0")
    h += struct.pack("<H", 16666) + bytes(8) + struct.pack("<H", 20000) + bytes(6)
    return h + bytes([0x60, 0x60, 0x60, 0x60]) + bytes(rng.randint(1000, 8000))


def spc(title, game, artist):
    h = b"SNES-SPC700 Sound File Data v0.30\x1a\x1a\x1a\x1e" + bytes(9)
    h += title.encode("latin-1", "replace")[:32].ljust(32, b"\0")
    h += game.encode("latin-1", "replace")[:32].ljust(32, b"\0")
    h += b"Dumper".ljust(16, b"\0") + bytes(32) + b"01/01/1994" + b"180" + b"10000"
    h += artist.encode("latin-1", "replace")[:32].ljust(32, b"\0")
    return h.ljust(0x10200, b"\0")


def vgm():
    h = bytearray(0x40)
    h[0:4] = b"Vgm "
    h[8:12] = struct.pack("<I", 0x150)
    h[0x0C:0x10] = struct.pack("<I", 3579545)
    h[0x34:0x38] = struct.pack("<I", 0x0C)
    return bytes(h) + bytes([0x61, 0x44, 0xAC] * rng.randint(50, 400)) + b"\x66"


def midi():
    ticks = 96 * rng.randint(2, 16)
    t = b"\x00\x90\x3c\x64" + bytes([0x80 | (ticks >> 7), ticks & 0x7F]) + b"\x80\x3c\x00\x00\xff\x2f\x00"
    return b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk" + struct.pack(">I", len(t)) + t


def modules(budget):
    author = name()
    folder = os.path.join(root, "Modules", safe(author))
    os.makedirs(folder, exist_ok=True)
    n = min(budget, rng.randint(5, 60))
    for i in range(n):
        ext = rng.choices(["mod", "xm", "s3m", "it"], [45, 30, 15, 10])[0]
        title = name().lower()
        build = {"mod": mod, "xm": xm, "s3m": s3m, "it": it}[ext]
        write(os.path.join(folder, f"{safe(title)}_{i}.{ext}"), build(title))
    return n


def sids(budget):
    author = name()
    folder = os.path.join(root, "C64Music", "MUSICIANS", author[0].upper(), safe(author).replace(" ", "_"))
    os.makedirs(folder, exist_ok=True)
    n = min(budget, rng.randint(3, 80))
    for i in range(n):
        title = name()
        released = f"{rng.randint(1982, 2024)} {word()}"
        write(os.path.join(folder, f"{safe(title).replace(' ', '_')}_{i}.sid"), psid(title, author, released))
    return n


def games(budget):
    system = rng.choices(["NES", "SNES", "Mega Drive"], [40, 30, 30])[0]
    game = name()
    folder = os.path.join(root, "Games", system, safe(game))
    os.makedirs(folder, exist_ok=True)
    if system == "NES":
        write(os.path.join(folder, f"{safe(game)}.nsf"), nsf(game, name(), str(rng.randint(1985, 1995))))
        return 1
    n = min(budget, rng.randint(8, 40))
    if system == "SNES":
        first = os.path.join(folder, f"01 {safe(name())}.spc")
        write(first, spc(name(), game, name()))
        for i in range(2, n + 1):
            os.link(first, os.path.join(folder, f"{i:02d} {safe(name())}.spc"))
        return n
    for i in range(1, n + 1):
        write(os.path.join(folder, f"{i:02d} {safe(name())}.vgm"), vgm())
    return n


def midis(budget):
    folder = os.path.join(root, "MIDI", safe(name()))
    os.makedirs(folder, exist_ok=True)
    n = min(budget, rng.randint(5, 30))
    for i in range(n):
        write(os.path.join(folder, f"{safe(name())}_{i}.mid"), midi())
    return n


# Shares of the files: albums a third, modules and SID tunes most of the rest.
kinds = [(album_files, 34), (modules, 33), (sids, 25), (games, 6), (midis, 2)]
done = 0
while done < total:
    make = rng.choices([k for k, _ in kinds], [w for _, w in kinds])[0]
    done += make(total - done)
print(f"make_library: wrote {made} files, linked {done - made}", file=sys.stderr)
PY
echo "make_library: $(find "$DIR" -type f | wc -l) files in $DIR"
