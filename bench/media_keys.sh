#!/usr/bin/env bash
# A media key (MPRIS PlayPause on a private session bus) to the window's page having
# paused or resumed its audio, as the page reports it back on the bus; 20 presses,
# median and worst. Needs a release build, Xvfb, dbus-daemon, gdbus and ffmpeg.
#   bench/media_keys.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
PROGRAM="$BUILD/bin/elvoria"
WORK="$(mktemp -d)"
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

Xvfb :152 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & PIDS+=($!)
dbus-daemon --session --nofork --nopidfile --address="unix:path=$WORK/bus" & PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/bus"
ffmpeg -v error -f lavfi -i sine=duration=600 -metadata title=Bench "$WORK/tone.flac"
mkdir -p "$WORK/data/Elvoria"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
echo "{\"port\": $(free_port), \"remote_port\": $(free_port)}" > "$WORK/data/Elvoria/config.json"
sleep 1
DISPLAY=:152 XDG_DATA_HOME="$WORK/data" "$PROGRAM" "$WORK/tone.flac" >/dev/null 2>&1 & PIDS+=($!)

status() {
  gdbus call --session --dest org.mpris.MediaPlayer2.elvoria --object-path /org/mpris/MediaPlayer2 \
    --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player PlaybackStatus 2>/dev/null || true
}
until status | grep -q Playing; do sleep 0.05; done

times=()
for i in $(seq 20); do
  before=$(status)
  start=$(date +%s%N)
  gdbus call --session --dest org.mpris.MediaPlayer2.elvoria --object-path /org/mpris/MediaPlayer2 \
    --method org.mpris.MediaPlayer2.Player.PlayPause >/dev/null
  while [ "$(status)" = "$before" ]; do :; done
  times+=($(( ($(date +%s%N) - start) / 1000 )))
  sleep 0.3
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "media key to page paused/resumed: median %.1f ms, worst %.1f ms (%d presses)\n", a[int((NR+1)/2)]/1000, a[NR]/1000, NR}'
