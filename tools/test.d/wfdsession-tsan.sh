#!/usr/bin/env bash
# The Wi-Fi Display source's RTSP and keep-alive threads under
# ThreadSanitizer: whole sessions, the keep-alive on a virtual clock, and a
# sink that stops reading while the writes wait outside the session lock.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build wfdsession_tests
tsan_run wfdsession_tests >/dev/null
echo "wfdsession-tsan: ok"
