#!/usr/bin/env bash
# The daemon's protocol operations under ThreadSanitizer: completions on the
# link thread while clients come and go, end to end with a simulated phone
# and with an iAP1 device on the host-mode TTY.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build appledevd_e2e_tests appledevd_tests
tsan_run appledevd_e2e_tests
tsan_run appledevd_tests --gtest_filter='HandlerTest.*:Iap1TtyEndToEnd.*'
