#!/usr/bin/env bash
# Start-up figures: process start to the window's page loaded, and to --check done,
# each the median of 10 runs (hyperfine). Needs a release build and Xvfb.
#   bench/startup.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
PROGRAM="$BUILD/bin/elvoria"
WORK="$(mktemp -d)"
trap 'kill "$XVFB" 2>/dev/null || true; rm -rf "$WORK"' EXIT

DISPLAY_NUM=:151
Xvfb "$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
sleep 1

mkdir -p "$WORK/data/Elvoria"
echo '{"elite": true, "debug_log": true}' > "$WORK/data/Elvoria/config.json"

# One run: start the program, wait until the page reports through the bridge, stop it.
cat > "$WORK/window-once.sh" <<SCRIPT
#!/usr/bin/env bash
rm -f "$WORK/data/Elvoria/debug.log"
DISPLAY=$DISPLAY_NUM XDG_DATA_HOME="$WORK/data" "$PROGRAM" >/dev/null 2>&1 &
pid=\$!
until grep -q "Interface prête" "$WORK/data/Elvoria/debug.log" 2>/dev/null; do sleep 0.005; done
kill \$pid; wait \$pid 2>/dev/null || true
SCRIPT
chmod +x "$WORK/window-once.sh"

hyperfine --runs 10 --warmup 1 --export-json "$WORK/startup.json" \
  -n "page loaded" "$WORK/window-once.sh" \
  -n "check" "XDG_DATA_HOME=$WORK/data $PROGRAM --check"
python3 - "$WORK/startup.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%s: median %.0f ms" % (r["command"], r["median"] * 1000))
PY
