#!/usr/bin/env bash
# Message bus under ThreadSanitizer: a node's listener waiting for room while
# its dispatcher catches up or the node stops, slow clients of a node or of
# the socket bridge beside a normal sender, and the router's writer thread
# beside its casters, its port thread and a peer that stops reading; an
# adapter deleted under its receiver or by it (or stopped, deleted or closed
# with messages queued behind its receiver), a plain node deleted by its
# receiver, calls refused while an adapter stops. Processes racing for a path name are left to the sanitizer
# build's run: no threads meet there.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build msgbus_tests
tsan_run msgbus_tests --gtest_filter='SlowClientTest.*:BridgeTest.*:RouterTest.*:RouterCutTest.*:RouterQueueTest.*:AdapterTest.*:Queue.*:BusShortage.CallsDuringAStopAreRefused-AdapterTest.OneOfTheProcessesStartingAPathNodeGetsIt'
