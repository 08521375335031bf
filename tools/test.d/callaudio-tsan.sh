#!/usr/bin/env bash
# Call audio under ThreadSanitizer: two VoIP devices opened and closed from
# two threads at once, with writes and reads between; the hands-free device's
# two threads started by open and ended by close (also from another thread),
# its rings, mono and stereo calls, its devices gone and back, an overloaded
# canceller, a call through the real canceller; and the platform thread both
# devices run on.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build callaudio_tests scopcm_tests platform_tests
tsan_run callaudio_tests --gtest_filter='Voip*:HandsFree*'
tsan_run scopcm_tests
tsan_run platform_tests --gtest_filter='Thread.*:RefBase.*'
