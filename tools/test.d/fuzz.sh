#!/usr/bin/env bash
# Fuzz smoke runs: every target declared with hu_add_fuzz, built with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer in the sanitizer
# tree of tools/test (build/asan, HU_FUZZ: the libraries at -O1 with
# coverage), each run from a fixed seed over its checked-in
# corpus, one per core at a time, within a time budget: HU_FUZZ_SECONDS of
# wall time for the runs (default 180), so each core fuzzes that long. A run
# replays its whole corpus first (libFuzzer runs every seed before it
# mutates; the budget never cuts that short), then mutates until its RUNS
# inputs or its share of the budget, whichever comes first; a target's share,
# taken as it starts, is what is left of the budget over the targets not
# started yet (at least HU_FUZZ_MIN_SECONDS, default 10), so time a target
# leaves unused goes to the others. A fast machine runs every target to its
# RUNS, the same run every time; a slow or loaded one the same inputs in the
# same order, fewer of them, and its line says how many. A crash, leak,
# time-out or sanitizer report fails, in the replay as after it; the input is
# kept in build/asan/fuzz/artifacts/. The time-out is for one input; it is wide
# because an input that costs libavformat seconds of calloc under ASan can
# take ten times that on a loaded machine, and a hang still fails. A longer
# run of one target:
#   build/asan/bin/NAME -max_total_time=600 SCRATCH_DIR CORPUS_DIR
# (copy a crash-* input into the corpus once its cause is fixed).
#   HU_FUZZ_ONLY=regex      only the matching targets
#   HU_FUZZ_SECONDS=S       the runs' budget (0: every target to its RUNS)
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
hu_script_help "$0" "$@"
[ $# -eq 0 ] || hu_script_usage_fail "$0" "unexpected argument '$1'"
source "$(dirname "$0")/lib/common.sh"
build=build/asan
work=$build/fuzz
budget="${HU_FUZZ_SECONDS:-180}"
min_share="${HU_FUZZ_MIN_SECONDS:-10}"
cmake -S . -B "$build" -G Ninja "${HU_ASAN_CMAKE[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target hu_fuzz_all
mkdir -p "$work/artifacts"
targets=()
while IFS='|' read -r name corpus runs max_len; do
  [ -n "$name" ] || continue
  if [ -n "${HU_FUZZ_ONLY:-}" ] && ! [[ "$name" =~ $HU_FUZZ_ONLY ]]; then continue; fi
  targets+=("$name|$corpus|$runs|$max_len")
done <"$build/fuzzers.txt"

# One target per core at a time; each prints its line when it ends.
fuzz_one() {
  local name=$1 corpus=$2 runs=$3 max_len=$4 share=$5
  local scratch="$work/scratch/$name" start=$SECONDS log="$work/$name.log" done_runs limit=()
  rm -rf "$scratch" && mkdir -p "$scratch"
  [ "$share" -eq 0 ] || limit=(-max_total_time="$share")
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$build/bin/$name" -runs="$runs" "${limit[@]}" -max_len="$max_len" -seed=1 -timeout=60 -rss_limit_mb=2048 \
       -artifact_prefix="$work/artifacts/$name-" "$scratch" "$corpus" >"$log" 2>&1; then
    done_runs=$(sed -n 's/^Done \([0-9]*\) runs .*/\1/p' "$log")
    if [ "${done_runs:-0}" -ge "$runs" ]; then
      echo "fuzz $name: $runs runs, $((SECONDS - start)) s"
    else
      echo "fuzz $name: ${done_runs:-?} of $runs runs in its share of ${share} s, $((SECONDS - start)) s"
    fi
  else
    echo "FAILED: fuzz $name (log $log)"
    tail -40 "$log"
    return 1
  fi
}
status=0
running=0
deadline=$((SECONDS + budget))
for i in "${!targets[@]}"; do
  IFS='|' read -r name corpus runs max_len <<<"${targets[$i]}"
  if [ $running -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  # What is left of the budget over the targets not started yet; the runs
  # now going end within it too, so they count as slots still to fill.
  share=0
  if [ "$budget" -gt 0 ]; then
    left=$((${#targets[@]} - i))
    share=$(((deadline - SECONDS) * jobs / (left + running)))
    [ "$share" -ge "$min_share" ] || share=$min_share
  fi
  fuzz_one "$name" "$corpus" "$runs" "$max_len" "$share" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
