#!/usr/bin/env bash
# The function API's threads under ThreadSanitizer: requests from several
# application threads, the event thread, callbacks that call back into the
# API, and destroy with events queued.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projapi_tests servicemanager
tsan_run projapi_tests \
  --gtest_filter='ApiTest.WholeSession*:ApiTest.Each*:ApiTest.Callbacks*:ApiTest.Destroy*:ApiTest.SecondDestroy*:ApiTest.EventsKeep*:ApiTest.RequestsDuringDestroy*'
