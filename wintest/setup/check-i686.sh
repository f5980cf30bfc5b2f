#!/usr/bin/env bash
# Builds the i686 deliverables (preset win32: this machine cannot run them) and inspects LARKVOICE's image.
# check-i686.sh SOURCE_DIR
set -euo pipefail
cd "$1"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target LARKVOICE >/dev/null
exec python3 wintest/setup/check_image.py i686-w64-mingw32-objdump i686-w64-mingw32-windres \
  build/win32/LARKVOICE.exe PE32
