#!/usr/bin/env bash
# The vehicle link under ThreadSanitizer: notifications queued by the frame,
# command and looper threads for svc.micom's own sender thread, with a
# receiver that stops reading while the controller floods the line, the
# sender's deadline and stop, commands from another uid, and a controller
# that holds its line while the line's writer, the line-command thread and
# the bus answer a report; late chunk answers read by the receive loop after
# a download the line-command thread gave up.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build vlink_tests
tsan_run vlink_tests \
  --gtest_filter='NotifySenderTest.*:StuckReceiverTest.*:AccessTest.*:DaemonTest.*:CommandTest.AHeldLineDelaysOnlyTheLine:FirmwareTest.LateAnswersAfterAFailedDownloadPublishNothing' \
  >/dev/null
echo "vlink-tsan: ok"
