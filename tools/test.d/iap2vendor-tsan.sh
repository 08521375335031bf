#!/usr/bin/env bash
# The vendor iAP2 library's event thread under ThreadSanitizer: payloads from
# several threads through the host queue, stop while the thread waits, and
# several links side by side; bring-up, identification and teardown of one
# and of two links at once through the public entry points; two links
# handling media-library updates at the same time.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-iap2vendor
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target iap2vendor_core_tests iap2vendor_control_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/iap2vendor_core_tests" --gtest_filter='EventThread.*:Routing.*'
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/iap2vendor_control_tests" --gtest_filter='EventThread/BringUp.*:MediaLibraryLinks.*'
