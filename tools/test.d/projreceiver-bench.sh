#!/usr/bin/env bash
# One short run of the projection receiver benchmark, so that CI sees it
# build and run (numbers are reported, never judged).
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
if [ "${HU_TSAN:-0}" = 1 ]; then build=build/tsan; else build=build/asan; fi
cmake --build "$build" -j "$jobs" --target projreceiver_bench
HU_LOG_QUIET=1 timeout 60 "$build/bin/projreceiver_bench" --benchmark_min_time=0.01
