#!/usr/bin/env bash
# One short run of the function API benchmark (synchronous request round
# trip, event latency to the callback, events per second, requests a session
# takes at its gate from 1 and 32 callers), so that CI sees it build and
# run. Numbers are reported only.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/asan
[ "${HU_TSAN:-0}" = 1 ] && build=build/tsan
cmake --build "$build" -j "$jobs" --target projapi_bench
HU_LOG_QUIET=1 timeout 300 "$build/bin/projapi_bench" --benchmark_min_time=0.01
