#!/usr/bin/env bash
# The Wi-Fi Display source's RTSP and keep-alive threads under
# ThreadSanitizer: whole sessions, the keep-alive on a virtual clock, and a
# sink that stops reading while the writes wait outside the session lock.
# The source listens on its fixed RTSP port, so in a network of its own.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build wfdsession_tests
tsan_run_netns wfdsession_tests >/dev/null
echo "wfdsession-tsan: ok"
