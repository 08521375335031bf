#!/usr/bin/env bash
# Fuzz smoke runs: builds every target declared with hu_add_fuzz under clang
# with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer (own build
# directory, build/fuzz) and runs each for a fixed number of inputs from a
# fixed seed over its checked-in corpus, so every CI run is the same run.
# A crash, leak, time-out or sanitizer report fails; the input is kept in
# build/fuzz/artifacts/. A longer run of one target:
#   build/fuzz/bin/NAME -max_total_time=600 SCRATCH_DIR CORPUS_DIR
# (copy a crash-* input into the corpus once its cause is fixed).
#   HU_FUZZ_ONLY=regex   only the matching targets
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/headunit-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
jobs="${HU_JOBS:-$(nproc)}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DHU_FUZZ=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target hu_fuzz_all
mkdir -p "$build/artifacts"
status=0
while IFS='|' read -r name corpus runs max_len; do
  [ -n "$name" ] || continue
  if [ -n "${HU_FUZZ_ONLY:-}" ] && ! [[ "$name" =~ $HU_FUZZ_ONLY ]]; then continue; fi
  scratch="$build/scratch/$name"
  rm -rf "$scratch" && mkdir -p "$scratch"
  start=$(date +%s)
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$build/bin/$name" -runs="$runs" -max_len="$max_len" -seed=1 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$name-" "$scratch" "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz $name: $runs runs, $(( $(date +%s) - start )) s"
  else
    echo "FAILED: fuzz $name (log $build/$name.log)"
    tail -40 "$build/$name.log"
    status=1
  fi
done < "$build/fuzzers.txt"
exit $status
