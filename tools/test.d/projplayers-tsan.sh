#!/usr/bin/env bash
# The projection media path under ThreadSanitizer: pushes racing player
# reconfiguration, the media work queue, and the video player's pushing,
# rendering and stopping threads over the stand-in codec.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projplayers_tests projvideo_tests media_tests
tsan_run projplayers_tests
tsan_run projvideo_tests
tsan_run media_tests
