#!/usr/bin/env bash
# Fuzz smoke runs: builds every target declared with hu_add_fuzz under clang
# with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer (own build
# directory, build/fuzz) and runs each for a fixed number of inputs from a
# fixed seed over its checked-in corpus, so every CI run is the same run.
# A crash, leak, time-out or sanitizer report fails; the input is kept in
# build/fuzz/artifacts/. The time-out is for one input; it is wide because an
# input that costs libavformat seconds of calloc under ASan can take ten times
# that on a loaded machine, and a hang still fails. A longer run of one target:
#   build/fuzz/bin/NAME -max_total_time=600 SCRATCH_DIR CORPUS_DIR
# (copy a crash-* input into the corpus once its cause is fixed).
#   HU_FUZZ_ONLY=regex   only the matching targets
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DHU_FUZZ=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target hu_fuzz_all
mkdir -p "$build/artifacts"
# One target per core at a time; each prints its line when it ends.
fuzz_one() {
  local name=$1 corpus=$2 runs=$3 max_len=$4
  local scratch="$build/scratch/$name" start=$SECONDS
  rm -rf "$scratch" && mkdir -p "$scratch"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$build/bin/$name" -runs="$runs" -max_len="$max_len" -seed=1 -timeout=60 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$name-" "$scratch" "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz $name: $runs runs, $((SECONDS - start)) s"
  else
    echo "FAILED: fuzz $name (log $build/$name.log)"
    tail -40 "$build/$name.log"
    return 1
  fi
}
status=0
running=0
while IFS='|' read -r name corpus runs max_len; do
  [ -n "$name" ] || continue
  if [ -n "${HU_FUZZ_ONLY:-}" ] && ! [[ "$name" =~ $HU_FUZZ_ONLY ]]; then continue; fi
  if [ $running -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$name" "$corpus" "$runs" "$max_len" &
  running=$((running + 1))
done < "$build/fuzzers.txt"
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
