#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset, each for SECONDS (default 5), at most JOBS at a time
# (default: the processor count). Each target starts from its checked-in seeds (fuzz/corpus/NAME) and
# keeps what it finds in build/fuzz/corpus/NAME; a crash leaves its input in build/fuzz/crashes/ and
# fails the run.
#   scripts/fuzz.sh [--build] [SECONDS [TARGET...]]
#   scripts/fuzz.sh --build 600 zip settings     # ten minutes each of two targets
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--build" ]; then
  shift
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)"
fi
seconds=${1:-5}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi
jobs=${JOBS:-$(nproc)}
bin=build/fuzz/fuzz
mkdir -p build/fuzz/crashes

run_one() {
  local t=$1
  local corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  if ! "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/crashes/$t-" "$corpus" "fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1; then
    echo "fuzz_$t FAILED (build/fuzz/$t.log):"
    grep -E "ERROR|SUMMARY|fuzz check failed|Test unit written" "build/fuzz/$t.log" | head -8
    return 1
  fi
  echo "fuzz_$t: $(grep -E 'stat::number_of_executed_units' "build/fuzz/$t.log" | awk '{print $2}') inputs in ${seconds} s"
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no target fuzz_$t (build the fuzz preset: scripts/fuzz.sh --build)"; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
exit $status
