#!/usr/bin/env bash
# DAB engine under ThreadSanitizer: the FIG parsers of the link thread and the
# announcement start of the task thread on one table; engine start and stop;
# a chip that restarts by itself under every engine thread; the scenarios
# of play, choices, scans and following, whose threads share the station
# records. (The scenarios that count database writes or log lines over many
# scan rounds run the same threads for minutes of virtual time: they stay
# with the AddressSanitizer run, so the step keeps well within its bound on
# 2 cores.)
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build dabsvc_tests
tsan_run dabsvc_tests \
  --gtest_filter='AnnTest.ParsingWhileTheTableIsClearedIsSafe:AnnTest.EngineStart*:EngineTest.*:PlayingScenarioTest.*:FollowingScenarioTest.*-PlayingScenarioTest.PlayWithScansWritesOnlyWhatChanges:PlayingScenarioTest.SteadyPlayWithScansLogsASummaryAMinute'
