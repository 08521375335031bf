#!/usr/bin/env bash
# The media-library plug-in under ThreadSanitizer: browse queries from client
# threads while the link thread writes an update, and the link's finish
# while both are under way.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build appledevmedialib_tests
tsan_run appledevmedialib_tests --gtest_filter='MedialibConcurrency.*' >/dev/null
echo "medialib-tsan: ok"
