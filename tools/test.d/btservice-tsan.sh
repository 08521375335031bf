#!/usr/bin/env bash
# The Bluetooth host service's threads under ThreadSanitizer: the socket
# link's server, A2DP sink and scheduler threads with clients that come,
# send, stall and vanish, the service stopping during traffic, and the
# program itself stopping while thirty clients send, during a call and
# while a phone streams with a data socket open; the socket manager's
# per-connection read and write threads handing data to and from the
# scheduler, connections closed from either end; the hands-free task with
# phone lines and SCO packets handed in from the test's thread; the A2DP
# sink's media writes from the scheduler while audio clients come, stall and
# vanish.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build btservice_link_tests btservice_binary_tests btservice_bsm_tests bt_host_service btservice_hf_tests btservice_avsink_tests btservice_pac_tests btservice_gatt_tests
tsan_run btservice_link_tests
tsan_run btservice_binary_tests \
  --gtest_filter='ServiceBinary.ShutdownWhileThirtyClientsSend:ServiceBinary.RunsUntilSigterm*:ServiceBinary.Sigterm*'
tsan_run btservice_bsm_tests
tsan_run btservice_hf_tests
tsan_run btservice_avsink_tests \
  --gtest_filter='AvSinkTest.Media*:AvSinkTest.SlowClient*:AvSinkTest.ClientClosing*:AvSinkTest.PowerOff*'
# The phonebook access client and GATT tasks: kit events put from the test's
# thread and kit rules answering on the scheduler thread, two GATT clients.
tsan_run btservice_pac_tests
tsan_run btservice_gatt_tests
