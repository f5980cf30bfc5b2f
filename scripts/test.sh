#!/usr/bin/env bash
# Sets up everything and runs every test: the normal build, the sanitizer build, the ThreadSanitizer
# stress build and the user-mode programs (x86-64 under Wine; i686 compile check).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
status=0
start=$SECONDS
timings=()
# Runs one step and records how long it took.
timed() {
  local label=$1
  shift
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  local t=$((SECONDS - t0))
  timings+=("$(printf '%-16s %4d:%02d' "$label" $((t / 60)) $((t % 60)))")
  echo "--- ${label}: ${t} s"
  return $rc
}
print_times() {
  echo "=== stage times (min:s) ==="
  printf '%s\n' "${timings[@]}"
  local t=$((SECONDS - start))
  printf '%-16s %4d:%02d\n' total $((t / 60)) $((t % 60))
}
run_preset() {
  local preset=$1
  echo "=== ${preset} ==="
  cmake --preset "$preset" >/dev/null
  timed "${preset} build" cmake --build --preset "$preset" -j "$jobs" || { print_times; exit 1; }
  if [ "${2:-test}" = test ]; then
    timed "${preset} tests" ctest --preset "$preset" || status=1
  fi
}

timed deps bash scripts/deps.sh || { print_times; exit 1; }
# The driver's folders include one another one way only.
timed "include folders" python3 scripts/include-folders.py || status=1
run_preset default
run_preset asan
run_preset tsan
if [ -f cmake/Win32.cmake ]; then
  run_preset win64
  run_preset win32 build-only
fi
# Every parser of outside input under libFuzzer for a few seconds (scripts/fuzz.sh runs them for longer).
run_preset fuzz build-only
timed "fuzz runs" scripts/fuzz.sh 10 || status=1

print_times
if [ $status -ne 0 ]; then
  echo "Some tests FAILED"
fi
exit $status
