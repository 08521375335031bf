#!/usr/bin/env bash
# The daemon's protocol operations under ThreadSanitizer: completions on the
# link thread while clients come and go, end to end with a simulated phone
# and with an iAP1 device on the host-mode TTY.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-appledevd
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target appledevd_e2e_tests appledevd_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/appledevd_e2e_tests"
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/appledevd_tests" --gtest_filter='HandlerTest.*:Iap1TtyEndToEnd.*'
