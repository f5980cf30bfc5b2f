#!/usr/bin/env bash
# Sets the Windows version that Wine reports to each named program: set-wine-versions.sh EXE=VERSION...
set -euo pipefail
for pair in "$@"; do
  "$HV_WINE_RUN" reg add "HKCU\\Software\\Wine\\AppDefaults\\${pair%%=*}" /v Version /d "${pair#*=}" /f >/dev/null
done
