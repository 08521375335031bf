# Sourced by the ThreadSanitizer steps: one ThreadSanitizer tree for all of
# them (build/tsan). tools/test builds the targets of every step's
# tsan_build line in one go before the steps run, so here it is a check.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
tsan_tree=build/tsan
export HU_LOG_QUIET=1 TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

tsan_configure() {
  cmake -S . -B "$tsan_tree" -G Ninja "${HU_SAN_CMAKE[@]}" -DHU_TSAN=ON >/dev/null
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

# tsan_run PROGRAM [ARGS...]: one program of the tree, bounded in time.
tsan_run() {
  local prog=$1; shift
  tsan_keep_output timeout 300 "$tsan_tree/bin/$prog" "$@"
}

# tsan_run_netns PROGRAM [ARGS...]: the same, in a network namespace of its
# own (tools/hu-netns), for a program that listens on a fixed port.
tsan_run_netns() {
  local prog=$1; shift
  tsan_keep_output timeout 300 tools/hu-netns "$tsan_tree/bin/$prog" "$@"
}
