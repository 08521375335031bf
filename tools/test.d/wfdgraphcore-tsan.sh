#!/usr/bin/env bash
# The OpenMAX base stand-in's threads under ThreadSanitizer: message threads,
# buffer threads of source, filter and two-port sink, tunnelled buffers and
# the semaphores.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-wfdgraphcore
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs" --target wfdgraphcore_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/wfdgraphcore_tests"
