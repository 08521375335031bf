#!/usr/bin/env bash
# The OpenMAX base stand-in's threads under ThreadSanitizer: message threads,
# buffer threads of source, filter and two-port sink, tunnelled buffers and
# the semaphores.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build wfdgraphcore_tests
tsan_run wfdgraphcore_tests
