#!/usr/bin/env bash
# Time, sleeps and timed waits come from the platform's clock seam: outside
# platform/, no code reads a clock for a wait, time-out or timer, waits with
# a time-out of its own (a timed poll, ppoll or epoll_wait included; a poll
# that waits forever or not at all is fine), or asks whether the clock is
# virtual. Nor does it read the wall clock (the seam's realtime, the OS
# layer's time of day, CLOCK_REALTIME, time()): timers, deadlines, intervals
# and time stamps sent to a peer take the monotonic clock, and a read for
# people (a log line, a date shown) or for a file's name or date is listed. Tests, test support, simulators, bench programs, benchmarks, fuzz
# targets and the components' demo tools (which time themselves or wait on
# other processes in real time) are outside the rule; board_support/tools/
# holds deliverables and is inside it. So are lines listed in
# tools/test.d/clock-seam.allow, one "path:text" each ('#' starts a comment).
#   clock-seam.sh          checks itself on fixtures, then this checkout
#   clock-seam.sh ROOT     checks the git tree at ROOT only
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/usage.sh"
hu_script_help "$0" "$@"
case "${1:-}" in -*) hu_script_usage_fail "$0" "unknown option '$1'" ;; esac
[ $# -le 1 ] || hu_script_usage_fail "$0" "unexpected argument '${2}'"
[ $# -eq 0 ] || [ -d "$1" ] || { echo "$(basename "$0"): $1: no such folder" >&2; exit 1; }

pattern='\b(clock_gettime|gettimeofday|pthread_cond_timedwait|pthread_cond_clockwait|sem_timedwait|sem_clockwait|nanosleep|usleep|hu_clock_is_virtual|select|sleep)\s*\(|steady_clock|system_clock|high_resolution_clock'
# Reads of the wall clock.
wall='\b(hu_clock_realtime_ns|omra_osal_get_current_time|omra_osal_get_current_time_us)\s*\(|\bCLOCK_REALTIME\b|\bSYSTEM_TIME_REALTIME\b|\btime\s*\(\s*(NULL|nullptr|&[[:alnum:]_]+)\s*\)'
# Polls: a call, not a member or another name ending in "poll".
polls='(^|[^.>[:alnum:]_])(poll|ppoll|epoll_wait|epoll_pwait)[[:space:]]*\('

# Prints the offending lines of the tree at $1 (allow file $2); 1 when any.
scan() {
  local root="$1" allow="$2" hits bad="" line file text code
  hits=$(cd "$root" && git grep -nE "$pattern|$wall|$polls" -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
    ':!platform' ':!tools' ':!*/tests/*' ':!*/testsupport/*' ':!*/bench/*' ':!*/fuzz/*' ':!*/*/tools/*' || true)
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    file=${line%%:*}
    text=${line#*:*:}
    # Comments and strings may speak of clocks.
    code=$(printf '%s' "$text" | sed -E -e 's/"([^"\\]|\\.)*"/""/g' -e 's|//.*$||' -e 's|/\*.*\*/||g')
    if ! printf '%s' "$code" | grep -qE "$pattern|$wall"; then
      printf '%s' "$code" | grep -qE "$polls" || continue
      # The time-out (ppoll's third argument, the others' last): -1 or a
      # null time-out waits for ever and 0 not at all; anything else is a
      # timed wait.
      local timeout
      timeout=$(printf '%s\n' "$code" | awk '
        # The call'"'"'s arguments at its own parenthesis level.
        {
          if (!match($0, /(^|[^.>[:alnum:]_])(poll|ppoll|epoll_wait|epoll_pwait)[[:space:]]*\(/)) exit
          head = substr($0, RSTART, RLENGTH); rest = substr($0, RSTART + RLENGTH)
          ppoll = head ~ /ppoll/
          depth = 0; n = 1; arg[1] = ""
          for (k = 1; k <= length(rest); k++) {
            ch = substr(rest, k, 1)
            if (ch == "(") depth++
            else if (ch == ")") { if (depth == 0) break; depth-- }
            else if (ch == "," && depth == 0) { arg[++n] = ""; continue }
            arg[n] = arg[n] ch
          }
          t = ppoll ? arg[3] : arg[n]
          gsub(/^[ \t]+|[ \t]+$/, "", t)
          print t
        }')
      case "$timeout" in -1 | 0 | NULL | nullptr) continue ;; esac
    fi
    if [ -f "$allow" ] && grep -qxF "$file:$(echo "$text" | sed 's/^[[:space:]]*//')" "$allow"; then continue; fi
    bad+="$line"$'\n'
  done <<< "$hits"
  if [ -n "$bad" ]; then
    printf '%s' "$bad"
    return 1
  fi
}

# The check on a small tree of its own: what it must catch and what it must let be.
self_test() {
  local t
  t=$(mktemp -d)
  trap 'rm -rf "$t"' RETURN
  mkdir -p "$t/comp/src" "$t/comp/tests" "$t/board_support/tools/src" "$t/comp/sub/tools" "$t/platform/x"
  cat >"$t/comp/src/a.cpp" <<'EOF'
int a(struct pollfd* p) { return poll(p, 1, 250); }
int b(struct pollfd* p) { return poll(p, 1, -1); }
int c(struct pollfd* p) { return ::poll(p, 1, 0); }
int d(int ep, void* ev) { return epoll_wait(ep, ev, 8, timeoutMs); }
int e(struct pollfd* p, const struct timespec* ts) { return ppoll(p, 1, ts, nullptr); }
int f(struct pollfd* p) { return ppoll(p, 1, NULL, NULL); }
int g(struct pollfd* p) { return hu_dev_poll(p, 1, 20); }
int h(Ops* o) { return o->poll(o, 5); }
// poll(p, 1, 100) in a comment
const char* i = "poll(p, 1, 100)";
int j(struct pollfd* p) { return poll(p, 1, 1000); }
int k(struct pollfd* p) { if (::poll(p, 1, 0) <= 0) return 1; return 0; }
int l(struct pollfd* p, int t) { return poll(p, 1, t < 0 ? -1 : t); }
int64_t m() { return hu_clock_realtime_ns() / 1000000 + 3000; }
int n(sem_t* s, struct timespec* ts) { return hu_sem_timedwait_cancellable(s, CLOCK_REALTIME, ts); }
time_t o() { return time(nullptr); }
// hu_clock_realtime_ns() in a comment
Record::Record() : time(0) {}
int64_t q() { return hu_clock_realtime_ns() / 1000; }
EOF
  printf 'int t(struct pollfd* p) { return poll(p, 1, 100); }\n' >"$t/comp/tests/t.cpp"
  printf 'int u(struct pollfd* p) { return poll(p, 1, 100); }\n' >"$t/comp/sub/tools/demo.cpp"
  printf 'int v(struct pollfd* p) { return poll(p, 1, 100); }\n' >"$t/platform/x/v.cpp"
  printf 'void w() { usleep(10); }\n' >"$t/board_support/tools/src/w.cpp"
  printf '# allowed while it moves\ncomp/src/a.cpp:int j(struct pollfd* p) { return poll(p, 1, 1000); }\n# a log line'"'"'s time\ncomp/src/a.cpp:int64_t q() { return hu_clock_realtime_ns() / 1000; }\n' >"$t/allow"
  git -C "$t" init -q && git -C "$t" add -A
  local got want
  got=$(scan "$t" "$t/allow" | sed -E 's/^([^:]*:[0-9]+):.*/\1/' || true)
  want=$'board_support/tools/src/w.cpp:1\ncomp/src/a.cpp:1\ncomp/src/a.cpp:4\ncomp/src/a.cpp:5\ncomp/src/a.cpp:13\ncomp/src/a.cpp:14\ncomp/src/a.cpp:15\ncomp/src/a.cpp:16'
  if [ "$got" != "$want" ]; then
    echo "clock seam: self-test failed; caught:"
    printf '%s\n' "$got"
    echo "expected:"
    printf '%s\n' "$want"
    return 1
  fi
  echo "clock seam: self-test caught the timed polls, sleeps and wall-clock reads and let the rest be"
}

if [ $# -gt 0 ]; then
  root="$1"
else
  self_test
  root="$here/../.."
fi
if ! bad=$(scan "$root" "$here/clock-seam.allow"); then
  echo "clock seam: these lines take time or wait outside hu/clock.h, or read the wall clock (use the seam's monotonic clock; list a read for a log line, a date shown or a file's name in tools/test.d/clock-seam.allow):"
  printf '%s\n' "$bad"
  exit 1
fi
echo "clock seam: no clock reads, timed waits or unlisted wall-clock reads outside the platform"
