#!/usr/bin/env bash
# A screenshot of the launcher's dialog for a person to look at: the test host under Xvfb in a prefix with
# real windows, held on screen after its work step. screenshot.sh WINE_RUN TESTHOST OUTPUT.png
set -euo pipefail
wine_run=$1 host=$2 out=$3
export WINEPREFIX=${WINEPREFIX:?}-x11 HV_WINE_GRAPHICS=x11 HV_HOLD_MS=6000 HV_FAKE_USB=""
mkdir -p "$(dirname "$out")"
# Xvfb picks a free display number and writes it to the file.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 640x240x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb=$!
trap '"$wine_run" --shutdown; kill $xvfb 2>/dev/null; rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$displayfile"' EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
display=:$(tr -dc 0-9 <"$displayfile")
[ "$display" != : ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=$display
"$wine_run" --fresh
# A Wine virtual desktop draws the window frames itself (there is no window manager here).
"$wine_run" explorer /desktop=hvshot,640x240 "$host" &
program=$!
sleep 4
import -display "$display" -window root "$out"
wait $program
test -s "$out"
echo "screenshot: $out"
