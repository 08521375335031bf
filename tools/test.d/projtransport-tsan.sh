#!/usr/bin/env bash
# The projection transports' threads under ThreadSanitizer: the accessory
# reader, the TCP server's accept thread, the transport's reader and writer
# against the session's requests (a stop's last sends, a stalled phone), and
# the input, Wi-Fi and navigation adapters over a real link.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projtransport_tests
tsan_run projtransport_tests
