#!/usr/bin/env bash
# The media-library plug-in under ThreadSanitizer: browse queries from client
# threads while the link thread writes an update.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-medialib
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target appledevmedialib_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/appledevmedialib_tests" --gtest_filter='MedialibConcurrency.*' >/dev/null
echo "medialib-tsan: ok"
