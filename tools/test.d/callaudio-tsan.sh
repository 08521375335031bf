#!/usr/bin/env bash
# Call audio under ThreadSanitizer: two VoIP devices opened and closed from
# two threads at once, with writes and reads between.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-callaudio
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target callaudio_tests
export HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
timeout 300 "$build/bin/callaudio_tests" --gtest_filter='Voip*'
