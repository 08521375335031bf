#!/usr/bin/env bash
# The iAP1 request executors under ThreadSanitizer: the fast-forward and
# rewind repeat threads beside the event loop's own commands and answers,
# and the timed navigation and play-status waits.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build iap1exec_tests
tsan_run iap1exec_tests \
  --gtest_filter='Iap1Playback.FastForward*:Iap1Playback.AnswersAreReadIntact*:Iap1Playback.RemovalStops*:Iap1Modes.MenuNavigation*:Iap1Modes.PlayStatusIsAsked*'
