# Sourced by tools/test (and by rerun-rule.sh, which checks it): which
# failures run again. Only a time-out does: a CTest test that ran out of its
# time, or a step killed at its bound, runs once more alone and the summary
# names it. Every other failure is final, and a failure whose output holds a
# sanitizer report is final even when it timed out: a race that shows once
# in a while must never pass by a second run.

# A report of ThreadSanitizer, AddressSanitizer, LeakSanitizer or
# UndefinedBehaviorSanitizer (its "runtime error:" lines too).
HU_SANITIZER_REPORT='(WARNING|ERROR): [A-Za-z]*Sanitizer|SUMMARY: [A-Za-z]*Sanitizer|: runtime error: '

# Each step's bound in seconds (the whole script); one that passes it is
# killed, and that alone lets it run again.
HU_STEP_TIMEOUT="${HU_STEP_TIMEOUT:-4200}"

# hu_sanitizer_report FILE: the first report line in FILE; status 0 when
# there is one.
hu_sanitizer_report() {
  grep -a -m1 -E "$HU_SANITIZER_REPORT" "$1"
}

# hu_ctest_sanitized LASTTESTLOG: the tests whose output in CTest's
# LastTest.log holds a sanitizer report, one a line.
hu_ctest_sanitized() {
  awk -v re="$HU_SANITIZER_REPORT" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); seen = 0; next }
    name != "" && !seen && $0 ~ re { print name; seen = 1 }
  ' "$1"
}

# hu_ctest_timed_out CONSOLELOG: the tests CTest's console output lists as
# failed by their time-out, one a line.
hu_ctest_timed_out() {
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Timeout\)$/\1/p' "$1"
}

# hu_ctest_run BUILD JOBS [CTEST ARGS...]: the CTest tests of BUILD side by
# side, then the time-outs once more alone (when nothing else failed).
# Status 0 when all passed in the end. Sets
#   ctest_first_failures  what failed side by side, "N:NAME" a line
#   ctest_sanitized       failed tests whose output holds a sanitizer report
#   ctest_reruns          tests run again after a time-out
#   ctest_rerun_ok        1 when those passed alone
# and leaves the first run's log in BUILD/Testing/Temporary/FirstRun.log.
hu_ctest_run() {
  local build=$1 jobs=$2 status=0 tmp timed failed name sanitized
  shift 2
  tmp="$build/Testing/Temporary"
  ctest_first_failures=""; ctest_sanitized=""; ctest_reruns=""; ctest_rerun_ok=0
  rm -f "$build/ctest-run.log"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -O ctest-run.log "$@") ||
    status=$?
  [ $status -ne 0 ] && [ -s "$tmp/LastTestsFailed.log" ] || return $status
  ctest_first_failures=$(cat "$tmp/LastTestsFailed.log")
  cp "$tmp/LastTest.log" "$tmp/FirstRun.log"
  ctest_sanitized=$(hu_ctest_sanitized "$tmp/FirstRun.log")
  timed=$(hu_ctest_timed_out "$build/ctest-run.log")
  local -a again=()
  while IFS= read -r failed; do
    name=${failed#*:}
    if ! grep -qxF -- "$name" <<<"$timed" || grep -qxF -- "$name" <<<"$ctest_sanitized"; then
      return $status  # a final failure: the run has failed, nothing runs again
    fi
    again+=("$name")
  done <<<"$ctest_first_failures"
  [ ${#again[@]} -gt 0 ] || return $status
  ctest_reruns=$(printf '%s\n' "${again[@]}")
  local re
  re=$(printf '%s\n' "${again[@]}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
  echo "== ran out of time beside the others, running alone once more:"
  printf '  %s\n' "${again[@]}"
  status=0
  (cd "$build" && ctest --output-on-failure --timeout 600 -R "^($re)\$") || status=$?
  if [ $status -eq 0 ]; then ctest_rerun_ok=1; fi
  sanitized=$(hu_ctest_sanitized "$tmp/LastTest.log")
  [ -z "$sanitized" ] || ctest_sanitized=$(printf '%s\n%s' "$ctest_sanitized" "$sanitized" | grep . || true)
  return $status
}

# hu_step_run SCRIPT LOG [PREFIX...]: runs a step (after PREFIX, e.g. nice)
# under its bound with its output in LOG; prints ok, failed or timeout.
hu_step_run() {
  local script=$1 log=$2 t0=${EPOCHREALTIME/./} rc=0 us
  shift 2
  "$@" timeout -k 30 "$HU_STEP_TIMEOUT" bash "$script" >"$log" 2>&1 || rc=$?
  us=$((${EPOCHREALTIME/./} - t0))
  if [ $rc -eq 0 ]; then
    echo ok
  elif { [ $rc -eq 124 ] || [ $rc -eq 137 ]; } && [ $us -ge $((HU_STEP_TIMEOUT * 1000000)) ]; then
    echo timeout  # the bound, not a time-out of a program inside the step
  else
    echo failed
  fi
}

# hu_step_may_rerun RESULT LOG: status 0 when a step's failure may run
# again: a time-out of the whole step with no sanitizer report in its log.
hu_step_may_rerun() {
  [ "$1" = timeout ] && ! hu_sanitizer_report "$2" >/dev/null
}
