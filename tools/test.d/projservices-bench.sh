#!/usr/bin/env bash
# One short run of the service adapters' benchmark (browsing nodes into the
# shared buffer, vehicle-data records to the phone), so that CI sees it build
# and run. Numbers are reported only.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/asan
[ "${HU_TSAN:-0}" = 1 ] && build=build/tsan
cmake --build "$build" -j "$jobs" --target projservices_bench
HU_LOG_QUIET=1 timeout 300 "$build/bin/projservices_bench" --benchmark_min_time=0.01
