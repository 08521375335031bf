#!/usr/bin/env bash
# The virtual-clock scenarios under a CPU load on the cores they run on: a
# busy loop per core beside them, the scenarios run HU_VCLOCK_ROUNDS times
# (default 2) and pass every time. Time moves in them only once every thread
# that takes part waits (hu_clock_wait_sleepers), so a bound on virtual time
# holds however late the machine runs their threads. Uses build/asan.
#   vclock-stress.sh            every scenario
#   vclock-stress.sh NAME...    the scenarios whose names contain a NAME
#   HU_VCLOCK_CPUS=LIST         the cores (default: the last two this process may use)
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
hu_script_help "$0" "$@"
for a in "$@"; do
  case "$a" in -*) hu_script_usage_fail "$0" "unknown option '$a'" ;; esac
done
source "$(dirname "$0")/lib/common.sh"
build=build/asan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export HU_LOG_QUIET=1
rounds="${HU_VCLOCK_ROUNDS:-2}"

# The scenarios: name, program, the cases (a GoogleTest filter), how it
# runs (plain, or netns for a program that listens on a fixed port). A
# scenario's threads run on virtual time beside simulated peers; its cases
# bound virtual time or rely on time-outs not running out early, or make
# calls while virtual time stands still (hu/timestill.h), which a call that
# waits for a time-out instead of its event never returns from.
scenarios=(
  # The chip restarting by itself: selected again within 2 s.
  "dab dabsvc_tests PlayingScenarioTest.AChipThatRestartsIsBroughtBack plain"
  # Commands beside a held line and a stuck receiver, the stop's bound.
  "vehicle-link vlink_tests CommandTest.*:NotifySenderTest.*:StuckReceiverTest.* plain"
  # Listeners' and bridges' deadlines for slow clients, the looper, the service.
  "bus msgbus_tests SlowClientTest.*:BridgeTest.*:Looper.*:ServiceTest.*:SilentService.*:WithService.* plain"
  # Pings, bye-byes and switches of a projection session (less its 100 rounds).
  "projection-session projsession_tests SessionLink.*:SessionSwitch.*:SessionBound.*-SessionLink.PhonesByeByeIsAnsweredBeforeTheLinkCloses plain"
  # The projection's functions over a whole session, destroys racing calls.
  "projection-api projapi_tests ApiTest.*:ApiQueueBound.* plain"
  # Paced call audio: transfers closed at a varied moment, retries.
  "bluetooth-voip callaudio_tests Voip.* plain"
  "bluetooth-sco scopcm_tests HandsFreeLifecycle.* plain"
  # The device service's answers and pairing, waited for while the clock moves.
  "bluetooth-device btservice_device_tests DeviceServiceClockTest.*:PairingTest.*:ChannelTest.* plain"
  # The accessory link's detect time-outs and its seeded soak under faults.
  "iap2-link iap2link_tests RunLoop.*:Seeded/Soak.* plain"
  # The accessory daemon: a phone's address text by its deadline, stalls, two links.
  "accessory-daemon appledevd_tests StalledPhone.*:TwoDevices*:*StalledPhoneEnds.*UsbHost* plain"
  # The client's reconnect tries, each at its due time; its waits beside the
  # event thread and another wait, and the thread's stops, with time still.
  "accessory-client appledevclient_tests BackoffTest.*:ClientTest.EventThread*:ClientTest.SyncWait* plain"
  # The Wi-Fi Display graph stepped on the virtual clock (ClockedSession).
  "wifi-display wfdsrcctl_audio_tests WfdAudio.BurstsJitterAndAFastClientKeepTimeStampsRising:WfdAudio.VideoStalledForHalfASecondLeavesNoPcrGap netns"
  # With time still: a line-socket listener's clients that never read.
  "sysutils sysutils_tests Listener.ClientsThatNeverRead* plain"
  # With time still: the receiver's and the projection front's transport stops.
  "projection-receiver projreceiver_tests Transport.* plain"
  "projection-transport projtransport_tests Front.* plain"
  # With time still: an encoder close ending a call that waits for the driver.
  "video-encoder venc_direct_tests VencCloseRace.* plain"
  # With time still: a DAB reply that came before its wait.
  "dab-link dab_tests LinkTest.ReplyArriving* plain"
)

# The cores: the last two of those this process may use.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
all=()
IFS=, read -ra parts <<<"$allowed"
for p in "${parts[@]}"; do
  if [[ "$p" == *-* ]]; then
    for ((c = ${p%-*}; c <= ${p#*-}; c++)); do all+=("$c"); done
  else
    all+=("$p")
  fi
done
cpus="${HU_VCLOCK_CPUS:-$(printf '%s\n' "${all[@]}" | tail -n 2 | paste -sd,)}"

# The busy loops are not this script's children: the processor time they
# burn on purpose stays out of the time the test command reports for the
# step (which counts the children it waits for). Each ends by itself once
# this script is gone; their own processor time is reported apart
# (HU_STEP_BUSY_FILE, set by tools/test, or the last line here).
hogs=()
tck=$(getconf CLK_TCK)
hog_secs() {
  local h st total=0
  for h in "${hogs[@]}"; do
    read -r -a st <"/proc/$h/stat" 2>/dev/null || continue
    total=$((total + st[13] + st[14]))
  done
  echo $((total / tck))
}
stop_hogs() {
  local secs
  secs=$(hog_secs)
  for h in "${hogs[@]}"; do kill "$h" 2>/dev/null || true; done
  echo "== busy loops: $secs s of processor time, left out of the step's"
  if [ -n "${HU_STEP_BUSY_FILE:-}" ]; then echo "$secs" >"$HU_STEP_BUSY_FILE"; fi
}
trap stop_hogs EXIT
IFS=, read -ra hog_cpus <<<"$cpus"
for c in "${hog_cpus[@]}"; do
  # shellcheck disable=SC2016
  hogs+=("$( (taskset -c "$c" bash -c 'i=0; while :; do
               i=$((i + 1)); if [ $((i % 100000)) = 0 ]; then kill -0 "$1" 2>/dev/null || exit 0; fi
             done' hog $$ </dev/null >/dev/null 2>&1 & echo $!) )")
done
echo "== cores $cpus, ${#hogs[@]} busy loops beside the scenarios, $rounds rounds"

failed=0
t0=$SECONDS
for row in "${scenarios[@]}"; do
  read -r name prog filter how <<<"$row"
  if [ $# -gt 0 ]; then
    match=0
    for f in "$@"; do [[ "$name" == *"$f"* ]] && match=1; done
    [ $match = 1 ] || continue
  fi
  cmd=(timeout 600 taskset -c "$cpus" "$build/bin/$prog" "--gtest_filter=$filter")
  [ "$how" = netns ] && cmd=(timeout 600 taskset -c "$cpus" tools/hu-netns "$build/bin/$prog" "--gtest_filter=$filter")
  for ((r = 1; r <= rounds; r++)); do
    t1=$SECONDS
    out=$(mktemp)
    if "${cmd[@]}" >"$out" 2>&1; then
      echo "== $name ($prog), round $r: ok ($((SECONDS - t1)) s)"
    else
      echo "== $name ($prog), round $r: FAILED ($((SECONDS - t1)) s)"
      grep -v -E '^\[ +(RUN|OK) +\]' "$out" | tail -n 80
      failed=1
    fi
    rm -f "$out"
  done
done
echo "== $((SECONDS - t0)) s"
exit $failed
