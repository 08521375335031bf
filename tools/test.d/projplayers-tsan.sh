#!/usr/bin/env bash
# The projection media path under ThreadSanitizer: pushes racing player
# reconfiguration, the media work queue, the video player's pushing,
# rendering and stopping threads over the stand-in codec, and the media
# adapters (video, audio sinks, microphone) against the fake phone:
# acknowledgements of any size, repeated starts, channel closes; the
# microphone recorder closed under its reads.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projplayers_tests projvideo_tests media_tests projsinks_tests projmic_tests
tsan_run projplayers_tests
tsan_run projvideo_tests
tsan_run media_tests
tsan_run projsinks_tests
tsan_run projmic_tests --gtest_filter='Recorder.UninitWakes*' >/dev/null
