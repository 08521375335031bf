#!/usr/bin/env bash
# The vendor iAP2 library's event thread under ThreadSanitizer: payloads from
# several threads through the host queue, stop while the thread waits, and
# several links side by side; bring-up, identification and teardown of one
# and of two links at once through the public entry points; two links
# handling media-library updates at the same time; sessions destroyed and
# the thread stopped while entry points and payloads are in progress, and
# both destroyed and stopped from the host's own callbacks; the file session
# destroyed from a transfer's got-data callback.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build iap2vendor_core_tests iap2vendor_control_tests
tsan_run iap2vendor_core_tests --gtest_filter='EventThread.*:Routing.*'
tsan_run iap2vendor_control_tests --gtest_filter='EventThread/BringUp.*:MediaLibraryLinks.*:EaSessions.DestroyWaitsForTheEntryPointInProgress:EaSessions.DestroyFromTheHostsCallbackDuringACall:FileTransfers.DestroyFromTheGotDataCallbackDuringACall'
