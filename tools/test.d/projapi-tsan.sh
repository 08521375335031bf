#!/usr/bin/env bash
# The function API's threads under ThreadSanitizer: requests from several
# application threads, the event thread, callbacks that call back into the
# API, destroy with events queued, callbacks calling start, stop or create
# while destroy runs (in a loop), destroy from a callback, destroy while
# calls wait for the request mutex, a storm of failing requests, and a
# phone that stops reading cut off at the queue bound.
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build projapi_tests servicemanager
tsan_run projapi_tests \
  --gtest_filter='ApiTest.WholeSession*:ApiTest.Each*:ApiTest.Callbacks*:ApiTest.Destroy*:ApiTest.SecondDestroy*:ApiTest.EventsKeep*:ApiTest.RequestsDuringDestroy*:ApiTest.CallbackCallsRacingDestroy*:ApiTest.VendorDataRefused*:ApiTest.RequestStorm*:ApiQueueBound.*'
