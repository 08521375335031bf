#!/usr/bin/env bash
# The daemon's protocol operations under ThreadSanitizer: completions on the
# link thread while clients come and go, end to end with a simulated phone
# (the link thread and the loop thread taking the run-loop lock, the device
# and context mutexes at once, which checks their one order) and with an
# iAP1 device on the host-mode TTY and on the Bluetooth socket; clients that
# leave their answers unread (paused, resumed, closed by the timer thread or
# past the bound); the client library's `_sync` forms beside a reply
# callback served by its event thread, and its handle closed while other
# threads (the event thread among them) are inside calls on it; SIGPIPEs
# by the hundred (clients that stop reading, a log whose reader is gone)
# while another thread logs.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build appledevd_e2e_tests appledevd_tests appledevclient_daemon_tests appledevclient_tests
tsan_run appledevd_e2e_tests
tsan_run appledevd_tests --gtest_filter='HandlerTest.*:Iap1TtyEndToEnd.*:Iap1CarPlayEndToEnd.*:WhoLeavesFirst/Iap1BluetoothEndToEnd.*:SlowReaderTest.*:BrokenPipeTest.*'
tsan_run appledevclient_daemon_tests --gtest_filter='LibraryOnDaemonTest.SyncRepliesAreNotTakenByTheReplyCallback'
tsan_run appledevclient_tests --gtest_filter='CloseTest.*'
