#!/usr/bin/env bash
# The iAP1 request executors under ThreadSanitizer: the fast-forward and
# rewind repeat threads beside the event loop's own commands and answers,
# and the timed navigation and play-status waits.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-iap1exec
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target iap1exec_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/iap1exec_tests" \
  --gtest_filter='Iap1Playback.FastForward*:Iap1Playback.AnswersAreReadIntact*:Iap1Playback.RemovalStops*:Iap1Modes.MenuNavigation*:Iap1Modes.PlayStatusIsAsked*'
