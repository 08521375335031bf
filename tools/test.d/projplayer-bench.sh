#!/usr/bin/env bash
# One short run of the projection media benchmark (video push-to-render and
# decode rate, work-queue items, audio pushes through a JVM), so that CI sees
# it build and run. Numbers are reported, never judged.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
filter=.
if [ "${HU_TSAN:-0}" = 1 ]; then
  build=build/tsan
  filter='-Audio'  # the JVM does not run under ThreadSanitizer
else
  build=build/asan
fi
cmake --build "$build" -j "$jobs" --target projplayer_bench
# The JVM handles SIGSEGV itself and its allocations look like leaks.
HU_LOG_QUIET=1 ASAN_OPTIONS="handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0" \
  timeout 300 "$build/bin/projplayer_bench" --benchmark_min_time=0.01 --benchmark_filter="$filter"
