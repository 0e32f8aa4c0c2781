#!/usr/bin/env bash
# Side by side over one folder: Elvoria's first scan and no-change rescan, the Music
# Player Daemon's database update (first and unchanged), and the bare listing
# `find DIR -printf '%T@ %p\n'`. MPD runs in the foreground with a throw-away
# configuration: loopback only, no zeroconf, null output, stopped at the end.
# usage: bench/compare_mpd.sh DIR [BENCH_BINARY]
set -euo pipefail
DIR="$(cd "${1:?usage: compare_mpd.sh DIR [bench_library_scan]}" && pwd)"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${2:-$ROOT/build-rel/bench/bench_library_scan}"
[ -x "$BIN" ] || { echo "build it first: cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel bench_library_scan"; exit 1; }
for tool in mpd mpc jq; do command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }; done

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

# Warm the cache for everyone alike.
find "$DIR" -type f -exec cat {} + >/dev/null

listing=()
for i in 1 2 3; do
  t=$(now); find "$DIR" -printf '%T@ %p\n' >/dev/null; listing+=("$(elapsed "$t")")
done
find_s=$(median3 "${listing[@]}")

json=$(ELVORIA_BENCH_LIBRARY="$DIR" "$BIN" --benchmark_format=json 2>/dev/null)
elv_first=$(jq '.benchmarks[] | select(.name | startswith("BM_FirstScan")) | .real_time / 1000' <<<"$json")
elv_rescan=$(jq '.benchmarks[] | select(.name | startswith("BM_Rescan")) | .real_time / 1000' <<<"$json")
elv_tracks=$(jq '.benchmarks[] | select(.name | startswith("BM_FirstScan")) | .tracks' <<<"$json")
elv_peak=$(jq '[.benchmarks[] | .peak_rss_MiB] | max' <<<"$json")

WORK="$(mktemp -d)"
PORT=$((20000 + RANDOM % 20000))
MPD_PID=""
cleanup() {
  if [ -n "$MPD_PID" ]; then kill "$MPD_PID" 2>/dev/null || true; wait "$MPD_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/empty"
ln -s "$WORK/empty" "$WORK/root"
cat >"$WORK/mpd.conf" <<CONF
music_directory "$WORK/root"
db_file "$WORK/database"
log_file "$WORK/log"
state_file "$WORK/state"
bind_to_address "127.0.0.1"
port "$PORT"
auto_update "no"
zeroconf_enabled "no"
audio_output {
  type "null"
  name "null"
}
CONF
mpd --no-daemon "$WORK/mpd.conf" >/dev/null 2>&1 &
MPD_PID=$!
MPC=(mpc -q -h 127.0.0.1 -p "$PORT")
for _ in $(seq 100); do "${MPC[@]}" status >/dev/null 2>&1 && break; sleep 0.1; done
"${MPC[@]}" --wait update >/dev/null
# Point MPD at the collection: its next update is a first scan.
ln -sfn "$DIR" "$WORK/root"
t=$(now); "${MPC[@]}" --wait update >/dev/null; mpd_first=$(elapsed "$t")
mpd_songs=$(mpc -h 127.0.0.1 -p "$PORT" stats | awk '/^Songs:/ {print $2}')
rescans=()
for i in 1 2 3; do
  t=$(now); "${MPC[@]}" --wait update >/dev/null; rescans+=("$(elapsed "$t")")
done
mpd_rescan=$(median3 "${rescans[@]}")

printf 'files: %s (Elvoria tracks %s, MPD songs %s)\n' "$(find "$DIR" -type f | wc -l)" "$elv_tracks" "$mpd_songs"
printf 'listing (find -printf)  %8.3f s\n' "$find_s"
printf 'Elvoria first scan      %8.3f s   MPD first update   %8.3f s   ratio Elvoria/MPD %.2f\n' \
  "$elv_first" "$mpd_first" "$(echo "$elv_first / $mpd_first" | bc -l)"
printf 'Elvoria rescan          %8.3f s   MPD rescan         %8.3f s   ratio Elvoria/MPD %.2f\n' \
  "$elv_rescan" "$mpd_rescan" "$(echo "$elv_rescan / $mpd_rescan" | bc -l)"
printf 'Elvoria rescan / listing ratio %.2f\n' "$(echo "$elv_rescan / $find_s" | bc -l)"
printf 'Elvoria peak memory     %8.1f MiB\n' "$elv_peak"
