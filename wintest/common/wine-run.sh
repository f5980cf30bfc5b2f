#!/usr/bin/env bash
# Runs a Windows test program under Wine (the CMAKE_CROSSCOMPILING_EMULATOR of the win64 build).
#
#   wine-run.sh PROGRAM [ARGS...]   run PROGRAM in the prefix $WINEPREFIX (made on first use)
#   wine-run.sh --fresh             remove $WINEPREFIX and make it anew (the ctest run's first step)
#   wine-run.sh --shutdown          stop the prefix's wineserver (the ctest run's last step)
#
# The prefix is headless: HKCU\Software\Wine\Drivers Graphics=null, so dialogs run without a display.
# HV_WINE_GRAPHICS=x11 makes a prefix with real windows instead (for a screenshot under Xvfb).
# Only 64-bit programs run: this machine's kernel cannot start 32-bit ones.
set -euo pipefail

WINE=${HV_WINE:-/usr/lib/wine/wine64}
WINESERVER=${HV_WINESERVER:-/usr/lib/wine/wineserver}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/hv-wineprefix-$(id -u)}
# Wine writes to $HOME only through the prefix; keep it from touching the user's own ~/.wine.
unset WINEARCH WINELOADER

make_prefix() {
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$WINE" wineboot -i >/dev/null 2>&1 || true
  "$WINESERVER" -w || true
  if [ "${HV_WINE_GRAPHICS:-null}" = null ]; then
    "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  fi
  # The registry is written when the wineserver exits; the next program starts one that reads it.
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  touch "$WINEPREFIX/.hv-ready"
}

with_lock() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  "$@"
  flock -u 9
  exec 9>&-
}

case "${1:-}" in
  --fresh)
    if [ -d "$WINEPREFIX" ]; then "$WINESERVER" -k 2>/dev/null || true; fi
    with_lock make_prefix
    exit 0 ;;
  --shutdown)
    if [ -d "$WINEPREFIX" ]; then "$WINESERVER" -k 2>/dev/null || true; fi
    exit 0 ;;
  "")
    echo "usage: $0 PROGRAM [ARGS...] | --fresh | --shutdown" >&2
    exit 2 ;;
esac

ensure_prefix() {
  [ -f "$WINEPREFIX/.hv-ready" ] || make_prefix
}
if [ ! -f "$WINEPREFIX/.hv-ready" ]; then
  with_lock ensure_prefix
fi
exec "$WINE" "$@"
