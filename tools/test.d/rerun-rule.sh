#!/usr/bin/env bash
# The test command's rule on running a failure again (tools/test.d/lib/rerun.sh),
# checked on a small CTest project and small steps of its own: only a time-out
# runs again, and never one whose output holds a sanitizer report; a
# sanitizer report (ThreadSanitizer, AddressSanitizer, LeakSanitizer,
# UndefinedBehaviorSanitizer) or any other failure is final. Then tools/test
# itself, in a small checkout of its own. Needs cmake, ninja and ctest only;
# about half a minute.
set -euo pipefail
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/usage.sh"
hu_script_help "$0" "$@"
case "${1:-}" in -*) hu_script_usage_fail "$0" "unknown option '$1'" ;; esac
[ $# -eq 0 ] || hu_script_usage_fail "$0" "unexpected argument '$1'"
source "$here/lib/rerun.sh"
root="$(cd "$here/../.." && pwd)"

faults=0
fault() { echo "rerun-rule: $*" >&2; faults=$((faults + 1)); }

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

# Tests: a "slow_once" test runs out of its 1 s the first time (a marker
# file tells the runs apart), and passes the second.
mkdir -p "$t/src"
cat >"$t/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(rerun_rule NONE)
enable_testing()
add_test(NAME ok COMMAND sh -c "echo fine")
add_test(NAME plain COMMAND sh -c "echo 'expected 1, got 2'; exit 1")
add_test(NAME tsan COMMAND sh -c "echo 'WARNING: ThreadSanitizer: data race (pid=7)'; exit 66")
add_test(NAME asan COMMAND sh -c "echo '==7==ERROR: AddressSanitizer: heap-use-after-free'; exit 1")
add_test(NAME lsan COMMAND sh -c "echo '==7==ERROR: LeakSanitizer: detected memory leaks'; exit 23")
add_test(NAME ubsan COMMAND sh -c "echo 'a.cpp:3:9: runtime error: signed integer overflow'; exit 1")
add_test(NAME slow_once COMMAND sh -c "if [ -e once ]; then echo fine; else : >once; sleep 60; fi")
add_test(NAME slow_report COMMAND sh -c "echo 'SUMMARY: ThreadSanitizer: data race a.cpp:1'; sleep 60")
set_tests_properties(slow_once slow_report PROPERTIES TIMEOUT 1)
CMAKE
cmake -S "$t/src" -B "$t/b" >/dev/null

# case: tests to run | status 0 or not | tests run again | sanitized tests
ctest_case() {
  local tests=$1 want_ok=$2 want_again=$3 want_san=$4 status=0 got_san got_again
  rm -f "$t/b/once"
  hu_ctest_run "$t/b" 4 -R "^($tests)\$" >"$t/out" 2>&1 || status=$?
  got_again=$(echo "$ctest_reruns" | sort | paste -sd' ')
  got_san=$(echo "$ctest_sanitized" | sort | paste -sd' ')
  if [ "$want_ok" = yes ] && [ $status -ne 0 ]; then fault "$tests: failed (want passed)"; fi
  if [ "$want_ok" = no ] && [ $status -eq 0 ]; then fault "$tests: passed (want failed)"; fi
  [ "$got_again" = "$want_again" ] || fault "$tests: run again '$got_again', want '$want_again'"
  [ "$got_san" = "$want_san" ] || fault "$tests: sanitizer reports in '$got_san', want '$want_san'"
  if [ -n "$want_again" ] && [ "$want_ok" = yes ] && [ "$ctest_rerun_ok" != 1 ]; then
    fault "$tests: the rerun did not count as passed"
  fi
}
ctest_case 'ok' yes '' ''
ctest_case 'ok|slow_once' yes 'slow_once' ''
ctest_case 'ok|tsan' no '' 'tsan'
ctest_case 'asan|lsan|ubsan' no '' 'asan lsan ubsan'
ctest_case 'slow_report' no '' 'slow_report'
ctest_case 'slow_once|tsan' no '' 'tsan'
ctest_case 'plain|slow_once' no '' ''

# Steps under a 1 s bound: name | script | result | may run again
HU_STEP_TIMEOUT=1
step_case() {
  local name=$1 body=$2 want=$3 want_again=$4 got again=no
  printf '%s\n' "$body" >"$t/$name.sh"
  got=$(hu_step_run "$t/$name.sh" "$t/$name.log")
  if hu_step_may_rerun "$got" "$t/$name.log"; then again=yes; fi
  [ "$got" = "$want" ] || fault "step $name: $got, want $want"
  [ "$again" = "$want_again" ] || fault "step $name: runs again: $again, want $want_again"
}
step_case ok 'echo fine' ok no
step_case plain 'echo "expected 1"; exit 1' failed no
step_case tsan 'echo "WARNING: ThreadSanitizer: data race"; exit 66' failed no
step_case ubsan 'echo "a.cpp:3:9: runtime error: load of null pointer"; exit 1' failed no
step_case hang 'sleep 60' timeout yes
step_case hang_after_report 'echo "==1==ERROR: AddressSanitizer: SEGV"; sleep 60' timeout no
# A program's own time-out inside a step is a failure, not the step's.
step_case inner_timeout 'timeout 0.2 sleep 5' failed no

# tools/test itself goes by the rule: run in a checkout of its own with a
# CTest project (a test that times out once) and four steps.
f="$t/checkout"
mkdir -p "$f/tools/test.d/lib"
cp "$root/tools/test" "$f/tools/"
cp "$root"/tools/test.d/lib/*.sh "$f/tools/test.d/lib/"
printf '#!/bin/sh\nexit 0\n' >"$f/tools/setup"
chmod +x "$f/tools/setup"
cat >"$f/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(checkout NONE)
enable_testing()
add_test(NAME ok COMMAND sh -c "echo fine")
add_test(NAME slow_once COMMAND sh -c "if [ -e once ]; then echo fine; else : >once; sleep 60; fi")
set_tests_properties(slow_once PROPERTIES TIMEOUT 1)
CMAKE
printf 'echo fine\n' >"$f/tools/test.d/a-ok.sh"
printf 'echo "WARNING: ThreadSanitizer: data race"; exit 66\n' >"$f/tools/test.d/b-tsan.sh"
printf 'if [ -e build/hung ]; then echo fine; else : >build/hung; sleep 60; fi\n' >"$f/tools/test.d/c-hang.sh"
printf 'echo "expected 1"; exit 1\n' >"$f/tools/test.d/d-plain.sh"
status=0
(cd "$f" && env -u HU_TSAN HU_STEP_TIMEOUT=1 HU_JOBS=2 tools/test) >"$t/test.out" 2>&1 || status=$?
summary=$(sed -n '/^== summary/,$p' "$t/test.out")
[ $status -ne 0 ] || fault "tools/test passed a run with a sanitizer report"
for want in 'b-tsan +[0-9]+ s +[0-9]+ s +FAILED \(sanitizer report\)' \
  'c-hang +[0-9+]+ s +[0-9+]+ s +TIMED OUT, ok on its rerun' \
  'd-plain +[0-9]+ s +[0-9]+ s +FAILED$' 'ctest: slow_once \(ok alone\)' 'step: c-hang ' \
  '^    WARNING: ThreadSanitizer: data race'; do
  grep -qE -- "$want" <<<"$summary" || fault "tools/test's summary lacks /$want/"
done
for step in b-tsan d-plain; do
  [ ! -e "$f/build/steps/$step.log.rerun" ] || fault "tools/test ran $step again"
done
if [ $faults -ne 0 ]; then sed 's/^/  | /' "$t/test.out" >&2; fi

if [ $faults -ne 0 ]; then
  echo "rerun-rule: $faults faults" >&2
  exit 1
fi
echo "rerun-rule: ok"
