#!/usr/bin/env bash
# The projection OS layer's closes and destroys racing calls in progress,
# under ThreadSanitizer: a socket closed under a read, an accept or a wait,
# a mutex destroyed while in use, a thread joined twice or beside a call, a
# condition destroyed as its waits begin, waits on events and conditions
# destroyed, a queue destroyed under its gets and puts, and a timer stopped
# or freed, or its framework uninit, while its callback runs. (The layer's
# cancellation tests stay out: a thread cancelled inside an intercepted
# blocking call leaves the sanitizer blind to its later locks.)
set -euo pipefail
source "$(dirname "$0")/lib/tsan.sh"
tsan_build osal_tests osal_ipc_tests
tsan_run osal_tests \
  --gtest_filter='OsalSocketClose.*:OsalMutex.*:OsalThread.HandleOf*:OsalCondition.*:OsalDestroyWhileWaiting.*:OsalTimer.StopOrFree*:OsalTimer.RestartDuring*:OsalTimer.Uninit*' >/dev/null
tsan_run osal_ipc_tests --gtest_filter='OsalQueueObject.Destroy*' >/dev/null
echo "osal-tsan: ok"
