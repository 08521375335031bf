#!/usr/bin/env bash
# One short run of the session benchmark (start request to CONNECTED, and
# READY_TO_SWITCH to the second phone's CONNECTED, over TCP loopback), so
# that CI sees it build and run. Numbers are reported only.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/asan
[ "${HU_TSAN:-0}" = 1 ] && build=build/tsan
cmake --build "$build" -j "$jobs" --target projsession_bench
HU_LOG_QUIET=1 timeout 300 "$build/bin/projsession_bench" --benchmark_min_time=0.01
