#!/usr/bin/env bash
# The accessory daemon's transports under ThreadSanitizer: link callbacks,
# client traffic and device removal at once, the socket, USB and TTY
# transports and the event broadcast.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-appledevd
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target appledevd_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/appledevd_tests" \
  --gtest_filter='ConcurrencyTest.*:SocketTransportTest.*:BroadcastTest.*:DevicesTest.*:UsbTest.*:TtyTest.*'
