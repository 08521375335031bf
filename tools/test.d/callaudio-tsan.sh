#!/usr/bin/env bash
# Call audio under ThreadSanitizer: the hands-free device's play and canceller
# threads against the host's opens, writes and closes, and two VoIP devices
# opened and closed from two threads at once.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-callaudio
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target scopcm_tests callaudio_tests
export HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
timeout 300 "$build/bin/scopcm_tests"
timeout 300 "$build/bin/callaudio_tests" --gtest_filter='Voip*'
