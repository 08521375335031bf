#!/usr/bin/env bash
# The projection media path under ThreadSanitizer: pushes racing player
# reconfiguration, the media work queue, and the video player's pushing,
# rendering and stopping threads over the stand-in codec.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-projplayers
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target projplayers_tests projvideo_tests media_tests
export HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
timeout 300 "$build/bin/projplayers_tests"
timeout 300 "$build/bin/projvideo_tests"
timeout 300 "$build/bin/media_tests"
