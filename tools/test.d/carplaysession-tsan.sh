#!/usr/bin/env bash
# The CarPlay session client under ThreadSanitizer: head-unit exports on
# several threads while the phone's sessions are finalized and re-created.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-carplay
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target carplaysession_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/carplaysession_tests" --gtest_filter='Requests.ExportsWhileSessionsAreFinalizedAndRecreated' >/dev/null
echo "carplaysession-tsan: ok"
