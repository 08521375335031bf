#!/usr/bin/env bash
# The function API's threads under ThreadSanitizer: requests from several
# application threads, the event thread, callbacks that call back into the
# API, and destroy with events queued.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-projsession
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs" --target projapi_tests servicemanager
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/projapi_tests" \
  --gtest_filter='ApiTest.WholeSession*:ApiTest.Each*:ApiTest.Callbacks*:ApiTest.Destroy*:ApiTest.SecondDestroy*:ApiTest.EventsKeep*'
