#!/usr/bin/env bash
# Call audio under ThreadSanitizer: two VoIP devices opened and closed from
# two threads at once, with writes and reads between.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build callaudio_tests
tsan_run callaudio_tests --gtest_filter='Voip*'
