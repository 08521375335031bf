#!/usr/bin/env bash
# The projection session's threads under ThreadSanitizer: the work queue,
# the callbacks from the receiver's threads, the unsupported-device timer,
# start, stop, the device switch, channel closes and destroy.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-projsession
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs" --target projsession_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/projsession_tests" \
  --gtest_filter='SessionLink.BringUp*:SessionLink.NoDiscovery*:SessionLink.FiveSlowPings*:SessionLink.DroppedLink*:SessionLink.Destroy*:SessionVideo.HeadUnitCloses*:SessionSwitch.*'
