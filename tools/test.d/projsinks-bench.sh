#!/usr/bin/env bash
# One short run of the media adapters' benchmark (video frame to picture
# through the video sink adapter, audio frames through the audio sink
# adapter), so that CI sees it build and run. Numbers are reported only.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/asan
[ "${HU_TSAN:-0}" = 1 ] && build=build/tsan
cmake --build "$build" -j "$jobs" --target projsinks_bench
HU_LOG_QUIET=1 timeout 300 "$build/bin/projsinks_bench" --benchmark_min_time=0.01
