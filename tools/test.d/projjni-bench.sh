#!/usr/bin/env bash
# One short run of the Java binding's benchmark (key and touch natives called
# from a JVM, callbacks into Java), so that CI sees it build and run. Numbers
# are reported, never judged. The JVM does not run under ThreadSanitizer.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
[ "${HU_TSAN:-0}" = 1 ] && exit 0
build=build/asan
cmake --build "$build" -j "$jobs" --target projjni_bench
HU_LOG_QUIET=1 ASAN_OPTIONS="handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0" \
  timeout 300 "$build/bin/projjni_bench" --benchmark_min_time=0.01
