#!/usr/bin/env bash
# The accessory daemon's transports under ThreadSanitizer: link callbacks,
# client traffic and device removal at once, the socket, USB and TTY
# transports and the event broadcast.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build appledevd_tests
tsan_run appledevd_tests \
  --gtest_filter='ConcurrencyTest.*:SocketTransportTest.*:BroadcastTest.*:DevicesTest.*:UsbTest.*:TtyTest.*'
