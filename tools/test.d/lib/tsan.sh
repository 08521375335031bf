# Sourced by the ThreadSanitizer steps: one ThreadSanitizer tree for all of
# them (build/tsan). tools/test builds the targets of every step's
# tsan_build line in one go before the steps run, so here it is a check.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
tsan_tree=build/tsan
export HU_LOG_QUIET=1 TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

# The steps' tree builds a test program that names TSAN_SOURCES from those
# alone; under HU_TSAN=1 tools/test the tree is the whole ThreadSanitizer
# build, every case of every program.
tsan_configure() {
  local steps=ON
  [ "${HU_TSAN:-0}" = 1 ] && steps=OFF
  cmake -S . -B "$tsan_tree" -G Ninja "${HU_SAN_CMAKE[@]}" -DHU_TSAN=ON -DHU_TSAN_STEPS=$steps >/dev/null
}

# tsan_build TARGET...: keep the targets on one line, tools/test reads it.
tsan_build() {
  tsan_configure
  cmake --build "$tsan_tree" -j "$jobs" --target "$@"
}

# Runs a test program with its standard output kept aside (callers send it
# to /dev/null); on a failure what it printed, less the passing cases'
# lines, goes to the step's log, so a failed check is never lost.
tsan_keep_output() {
  local out rc=0
  out=$(mktemp)
  "$@" >"$out" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "--- exit $rc: $*" >&2
    grep -v -E '^\[ +(RUN|OK) +\]' "$out" >&2 || true
  else
    cat "$out"
  fi
  rm -f "$out"
  return "$rc"
}

# tsan_cases_held PROGRAM [ARGS...]: each pattern of the run's
# --gtest_filter (before its "-") names at least one case of the program as
# built here, and a program built from part of its sources (TSAN_SOURCES,
# listed in tsan-partial.txt) runs with a filter: a case whose source the
# tree leaves out never passes unrun.
tsan_cases_held() {
  local prog=$1 filter="" a pat case found
  shift
  for a in "$@"; do
    case "$a" in --gtest_filter=*) filter=${a#--gtest_filter=} ;; esac
  done
  if [ -z "$filter" ]; then
    if grep -qxF "$prog" "$tsan_tree/tsan-partial.txt" 2>/dev/null; then
      echo "tsan_run $prog: this tree builds it from its TSAN_SOURCES alone; give the run a --gtest_filter" >&2
      return 1
    fi
    return 0
  fi
  local -a cases pats
  mapfile -t cases < <(timeout 120 "$tsan_tree/bin/$prog" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print suite $1 }')
  IFS=: read -ra pats <<<"${filter%%-*}"
  for pat in "${pats[@]}"; do
    [ -n "$pat" ] || continue
    found=0
    for case in "${cases[@]}"; do
      # shellcheck disable=SC2053
      if [[ "$case" == $pat ]]; then found=1; break; fi
    done
    if [ $found = 0 ]; then
      echo "tsan_run $prog: no case of the program as built here matches '$pat' (its source among the program's TSAN_SOURCES?)" >&2
      return 1
    fi
  done
}

# tsan_run PROGRAM [ARGS...]: one program of the tree, bounded in time.
tsan_run() {
  local prog=$1; shift
  tsan_cases_held "$prog" "$@" || return 1
  tsan_keep_output timeout 300 "$tsan_tree/bin/$prog" "$@"
}

# tsan_run_netns PROGRAM [ARGS...]: the same, in a network namespace of its
# own (tools/hu-netns), for a program that listens on a fixed port.
tsan_run_netns() {
  local prog=$1; shift
  tsan_cases_held "$prog" "$@" || return 1
  tsan_keep_output timeout 300 tools/hu-netns "$tsan_tree/bin/$prog" "$@"
}
