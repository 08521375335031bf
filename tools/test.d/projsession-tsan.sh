#!/usr/bin/env bash
# The projection session's threads under ThreadSanitizer: the work queue,
# the callbacks from the receiver's threads, the unsupported-device timer,
# start, stop (the bye-bye either way reaching the phone before the close),
# the device switch (the new link's own timer and end before its phone's
# discovery, the replaced link's leftovers), channel closes, destroy (also
# while requests wait at the gate, a second destroy meanwhile, and from the
# session's own event callback) and the bounded work queue.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projsession_tests
tsan_run projsession_tests \
  --gtest_filter='SessionLink.BringUp*:SessionLink.NoDiscovery*:SessionLink.FiveSlowPings*:SessionLink.DroppedLink*:SessionLink.PhonesByeByeIsAnswered*:SessionLink.HeadUnitsByeBye*:SessionLink.Destroy*:SessionVideo.HeadUnitCloses*:SessionSwitch.*:Table/SwitchLeftovers.*:Table/LinkEnds.*/SwitchingTo*:SessionBound.*'
