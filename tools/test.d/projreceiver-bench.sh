#!/usr/bin/env bash
# One short run of the projection receiver benchmark, so that CI sees it
# build and run (numbers are reported, never judged).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${HU_TSAN:-0}" = 1 ]; then build=build/tsan; else build=build/asan; fi
jobs="${HU_JOBS:-3}"
cmake --build "$build" -j "$jobs" --target projreceiver_bench
HU_LOG_QUIET=1 timeout 60 "$build/bin/projreceiver_bench" --benchmark_min_time=0.01
