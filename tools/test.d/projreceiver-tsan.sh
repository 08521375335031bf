#!/usr/bin/env bash
# The projection receiver's threads under ThreadSanitizer: transport threads,
# work queue, reference counts, several senders against the TLS writer, and
# whole links with the controller and the endpoints.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/tsan-projreceiver
jobs="${HU_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHU_TSAN=ON -DHU_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target projreceiver_tests
HU_LOG_QUIET=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  timeout 300 "$build/bin/projreceiver_tests" \
  --gtest_filter='LinkTest.*:WorkQueue.*:SharedPtr.*:Thread.*:Transport.*:Link/BringUp.*:Control.*:Media.*:Navigation.*:Security.*:Input.*:TouchPadInput.*:Sensors.*:PhoneAndMedia.*:VendorExtensionLink.*'
