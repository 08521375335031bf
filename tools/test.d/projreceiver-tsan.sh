#!/usr/bin/env bash
# The projection receiver's threads under ThreadSanitizer: transport threads
# (an orderly stop's last sends included), senders racing for the queue
# bound,
# work queue, reference counts, several senders against the TLS writer, and
# whole links with the controller and the endpoints.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projreceiver_tests
tsan_run projreceiver_tests \
  --gtest_filter='Tls.RenegotiationIsRefused*:Frames.SendersRacing*:LinkTest.*:WorkQueue.*:SharedPtr.*:Thread.*:Transport.*:Link/BringUp.*:Control.*:Media.*:Navigation.*:Security.*:Input.*:TouchPadInput.*:Sensors.*:PhoneAndMedia.*:VendorExtensionLink.*'
