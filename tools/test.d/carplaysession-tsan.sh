#!/usr/bin/env bash
# The CarPlay session client under ThreadSanitizer: head-unit exports on
# several threads while the phone's sessions are finalized and re-created,
# two sessions overlapping in every order with a request thread racing
# the finalize of the older one, and a modes request storing the phone's
# identity while a newer session becomes current; and the CarPlay audio
# streams closed while reads and writes are in progress on other threads.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build carplaysession_tests carplaypcm_tests
tsan_run carplaysession_tests \
  --gtest_filter='Requests.ExportsWhileSessionsAreFinalizedAndRecreated:Requests.OverlappingSessionsInEveryOrder:Requests.RequestsRaceTheFinalizeOfAnOlderSession:Session.IdentityReadBeforeANewerSessionIsNotStoredAfterIt' \
  >/dev/null
tsan_run carplaypcm_tests --gtest_filter='KAudio.CloseWhileTransfersAreInProgress' >/dev/null
echo "carplaysession-tsan: ok"
