#!/usr/bin/env bash
# Line-socket listener under ThreadSanitizer: broadcasts from other threads
# into the clients' output queues while the listener's thread writes them,
# drops clients over their bound, sends what waits at a hang-up or a stop,
# runs nothing read once a stop began, and is stopped from its own command
# or by two threads at once.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build sysutils_tests
tsan_run sysutils_tests --gtest_filter='Listener.ClientsThatNeverReadHoldUpNobody:Listener.AnswersWaitingAtTheEndStillGoOut:Listener.BroadcastReachesEveryClientAndSurvivesAVanishedOne:Listener.StalledClientIsDropped:Listener.ClientsGoingAtStopAndUnterminatedLinesDoNotRun:Listener.CommandsReadWhenTheStopBeganDoNotRun:Listener.StopFromACommand:Listener.CallsDuringAStop'
