#!/usr/bin/env bash
# A screenshot of the launcher's dialog for a person to look at: the test host under Xvfb in a prefix with
# real windows, held on screen after its work step. screenshot.sh WINE_RUN TESTHOST OUTPUT.png
set -euo pipefail
wine_run=$1 host=$2 out=$3
export WINEPREFIX=${WINEPREFIX:?}-x11 HV_WINE_GRAPHICS=x11 HV_HOLD_MS=6000 HV_FAKE_USB=""
mkdir -p "$(dirname "$out")"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap '"$wine_run" --shutdown; kill $xvfb 2>/dev/null; rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"' EXIT
export DISPLAY=$display
"$wine_run" --fresh
"$wine_run" "$host" &
program=$!
sleep 4
import -display "$display" -window root "$out"
wait $program
test -s "$out"
echo "screenshot: $out"
