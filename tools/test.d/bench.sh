#!/usr/bin/env bash
# The host bench on the sanitizer build: every scenario, so AddressSanitizer
# and UndefinedBehaviorSanitizer watch the daemons doing their main job, and
# a broken scenario fails the run. (tools/run runs the same scenarios on a
# release build.) Here the scenarios also measure their steady states
# (nothing changing: what each daemon logs and writes then), in windows of
# HU_BENCH_STEADY_S seconds (default 5: a few turns of the slowest steady
# traffic, once a second; past 1 MB an hour of log or of writes fails).
# Those that wait on a daemon's own slow rounds (the radio's scans and
# saves) run in a second bench beside the first, with a root and a network
# namespace of their own, its logs kept in BUILD/bench-logs-beside/.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/asan
[ "${HU_TSAN:-0}" = 1 ] && build=build/tsan
export HU_BENCH_STEADY_S="${HU_BENCH_STEADY_S:-5}"
export HU_BENCH_SQLITE="${HU_BENCH_SQLITE:-1}"
beside=(56-dabsaves)

first=()
for scenario in tools/bench/scenarios/*.sh; do
  name=$(basename "$scenario" .sh)
  [[ " ${beside[*]} " == *" $name "* ]] || first+=("$name")
done
out="$build/bench-beside.out"
HU_BENCH_KEPT="$build/bench-logs-beside" tools/bench/bench "$build" "${beside[@]}" >"$out" 2>&1 &
second=$!
tools/bench/bench "$build" "${first[@]}" &
main=$!
# A stop of this step stops both benches (each stops what it started).
trap 'kill -TERM "$main" "$second" 2>/dev/null; wait; exit 130' INT TERM
status=0
wait "$main" || status=1
wait "$second" || status=1
echo "[bench] ---- beside it: ${beside[*]}"
cat "$out"
rm -f "$out"
exit $status
