#!/usr/bin/env bash
# The host bench on the sanitizer build: every scenario, so AddressSanitizer
# and UndefinedBehaviorSanitizer watch the daemons doing their main job, and
# a broken scenario fails the run. (tools/run runs the same scenarios on a
# release build.)
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
build=build/asan
[ "${HU_TSAN:-0}" = 1 ] && build=build/tsan
exec tools/bench/bench "$build"
