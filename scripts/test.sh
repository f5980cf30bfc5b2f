#!/usr/bin/env bash
# Sets up everything and runs every test: the normal build, the sanitizer build, the ThreadSanitizer
# stress build and the user-mode programs (x86-64 under Wine; i686 compile check).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
status=0
run_preset() {
  local preset=$1
  echo "=== ${preset} ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "${2:-test}" = test ]; then
    ctest --preset "$preset" || status=1
  fi
}

run_preset default
run_preset asan
run_preset tsan
if [ -f cmake/Win32.cmake ]; then
  run_preset win64
  run_preset win32 build-only
fi

if [ $status -ne 0 ]; then
  echo "Some tests FAILED"
fi
exit $status
