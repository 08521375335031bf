#!/usr/bin/env bash
# Time, sleeps and timed waits come from the platform's clock seam: outside
# platform/, no code reads a clock for a wait, time-out or timer, waits with
# a time-out of its own, or asks whether the clock is virtual. Tests,
# simulators, bench programs, benchmarks and fuzz targets (which time
# themselves or wait on other processes in real time) are outside the rule;
# so are lines listed in tools/test.d/clock-seam.allow (log time stamps),
# one "path:text" each.
set -euo pipefail
cd "$(dirname "$0")/../.."
pattern='\b(clock_gettime|gettimeofday|pthread_cond_timedwait|pthread_cond_clockwait|sem_timedwait|sem_clockwait|nanosleep|usleep|hu_clock_is_virtual|select|sleep)\s*\(|steady_clock|system_clock|high_resolution_clock'
hits=$(git grep -nE "$pattern" -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
  ':!platform' ':!tools' ':!*/tests/*' ':!*/bench/*' ':!*/fuzz/*' ':!*/tools/*' || true)
allow=tools/test.d/clock-seam.allow
bad=""
while IFS= read -r line; do
  [ -n "$line" ] || continue
  file=${line%%:*}
  text=${line#*:*:}
  # Comments may speak of clocks.
  code=$(printf '%s' "$text" | sed -e 's|//.*$||' -e 's|/\*.*\*/||g')
  printf '%s' "$code" | grep -qE "$pattern" || continue
  if [ -f "$allow" ] && grep -qxF "$file:$(echo "$text" | sed 's/^[[:space:]]*//')" "$allow"; then continue; fi
  bad+="$line"$'\n'
done <<< "$hits"
if [ -n "$bad" ]; then
  echo "clock seam: these lines take time or wait outside hu/clock.h (use the seam, or list a log time stamp in $allow):"
  printf '%s' "$bad"
  exit 1
fi
echo "clock seam: no clock reads or timed waits outside the platform"
