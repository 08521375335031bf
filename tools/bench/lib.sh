# Helpers for bench scenarios (sourced by tools/bench/bench).
# Started processes are listed in $HU_ROOT/.bench-pids and stopped at the end.

# bench_start NAME PROGRAM ARGS...: runs in the background with its output in
# $HU_BENCH_LOGS/NAME.log; it may outlive the scenario that started it.
bench_start() {
  local name="$1"; shift
  ( exec "$@" ) >>"$HU_BENCH_LOGS/$name.log" 2>&1 &
  echo "$! $name" >> "$HU_ROOT/.bench-pids"
}

# bench_stop NAME: SIGTERM, then SIGKILL after 3 s.
bench_stop() {
  local name="$1" pid n
  while read -r pid n; do
    [ "$n" = "$name" ] || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done < "$HU_ROOT/.bench-pids"
  wait 2>/dev/null || true
}

# bench_alive PID: the process runs (a zombie does not).
bench_alive() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ]
}

# bench_tree PID...: those processes and all their descendants.
bench_tree() {
  local all=" $* " grown=1 pid ppid
  while [ $grown = 1 ]; do
    grown=0
    while read -r pid ppid; do
      [[ "$all" == *" $ppid "* && "$all" != *" $pid "* ]] || continue
      all="$all$pid "
      grown=1
    done < <(ps -eo pid=,ppid=)
  done
  echo $all
}

# Everything started, and everything it started, is stopped: SIGTERM to all
# of it, up to 10 s for it to end (seconds on a loaded machine), then SIGKILL
# to whatever is left, so no service outlives its init and holds a port into
# the next run.
bench_stop_all() {
  [ -f "$HU_ROOT/.bench-pids" ] || return 0
  local pids tree pid left
  # Only processes of this bench's root: a listed process that ended long
  # ago may have left its number to another.
  pids=$(tac "$HU_ROOT/.bench-pids" | awk '{ print $1 }' | while read -r pid; do
    # Quiet before the file is opened: a process that ended has none.
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "HU_ROOT=$HU_ROOT"; then echo "$pid"; fi
  done || true)
  tree=$(bench_tree $pids)
  [ -n "$tree" ] && kill -TERM $tree 2>/dev/null || true
  for _ in $(seq 100); do
    left=0
    for pid in $tree; do bench_alive "$pid" && { left=1; break; }; done
    [ $left = 0 ] && break
    sleep 0.1
  done
  [ -n "$tree" ] && kill -KILL $tree 2>/dev/null || true
  rm -f "$HU_ROOT/.bench-pids"
}

# bench_fixed_ports SERVICE...: the scenario's services listen on fixed
# ports. In the bench's own network namespace nothing else meets them; where
# the kernel refused one (tools/hu-netns then names its lock in
# HU_NETNS_HOST_LOCK), the scenario waits until no other run on this machine
# holds the ports and keeps them until it ends, when it stops those services
# so that the ports are free again.
bench_fixed_ports() {
  [ -n "${HU_NETNS_HOST_LOCK:-}" ] || return 0
  exec {bench_ports_fd}<"$HU_NETNS_HOST_LOCK"
  if ! flock -n "$bench_ports_fd"; then
    echo "waiting for another run to free the fixed ports ($HU_NETNS_HOST_LOCK)"
    flock "$bench_ports_fd"
  fi
  bench_ports_services="$*"
  trap bench_free_ports EXIT
}
bench_free_ports() {
  local s
  for s in $bench_ports_services; do bench_setprop ctl.stop "$s"; done
  for s in $bench_ports_services; do bench_wait_prop "init.svc.$s" stopped 10 >/dev/null || true; done
}

# bench_service NAME [socket=N/stream/0660] PROGRAM ARGS...: declares an init service.
bench_service() { echo "$*" >> "$HU_ROOT/etc/hu-init.services"; }

# bench_up NAME [socket=N/stream/0660] PROGRAM ARGS...: the service declared,
# started and waited for, unless it runs already (an earlier scenario's).
bench_up() {
  [ "$(bench_getprop "init.svc.$1")" = running ] && return 0
  bench_service "$@"
  bench_setprop ctl.start "$1"
  bench_wait_prop "init.svc.$1" running
}

# bench_down NAME: the service stopped and waited for, when it runs.
bench_down() {
  [ "$(bench_getprop "init.svc.$1")" = running ] || return 0
  bench_setprop ctl.stop "$1"
  bench_wait_prop "init.svc.$1" stopped 10
}

# bench_getprop KEY
bench_getprop() { cat "$HU_ROOT/dev/__properties__/$1" 2>/dev/null; }

# bench_setprop KEY VALUE (ctl.start / ctl.stop reach the bench's init)
bench_setprop() {
  mkdir -p "$HU_ROOT/dev/__properties__"
  if [ "$1" = ctl.start ] || [ "$1" = ctl.stop ]; then
    echo "${1#ctl.} $2" >> "$HU_ROOT/dev/__properties__/.ctl"
  else
    printf '%s' "$2" > "$HU_ROOT/dev/__properties__/.tmp.$$" &&
      mv "$HU_ROOT/dev/__properties__/.tmp.$$" "$HU_ROOT/dev/__properties__/$1" &&
      # New bytes over the store's serial (in place: readers map it), so
      # those that keep values read them again.
      head -c 8 /dev/urandom | dd of="$HU_ROOT/dev/__properties__/.serial" bs=8 count=1 \
        conv=notrunc status=none
  fi
}

# bench_wait_prop KEY VALUE [SECONDS]: 0 once KEY holds VALUE, 1 on time-out.
bench_wait_prop() {
  local i
  for i in $(seq $(( ${3:-10} * 20 ))); do
    [ "$(bench_getprop "$1")" = "$2" ] && return 0
    sleep 0.05
  done
  echo "time-out waiting for $1=$2"
  return 1
}

# bench_wait_file PATH [SECONDS]: waits until the system path exists under the root.
bench_wait_file() {
  local i
  for i in $(seq $(( ${2:-10} * 20 ))); do
    [ -e "$HU_ROOT$1" ] && return 0
    sleep 0.05
  done
  echo "time-out waiting for $1"
  return 1
}

# bench_sql DB SQL: what the sqlite3 shell prints for SQL on the database
# file DB (a path on the host), a daemon's lock waited for up to 30 s. A
# statement that fails ends the whole scenario, the shell's error its last
# line, even from a command substitution or a test: a failed query never
# reads as an empty or zero answer, and a missing DB is not made. The shell has none of the functions a
# daemon registers for itself (NAME_KEY), and no stored table or view needs one: every one reads here.
bench_sql() {
  local out err
  [ -f "$1" ] || { echo "no database ${1#"$HU_ROOT"} to query (SQL: $2)" >&2; kill -TERM $$; exit 1; }
  err=$(mktemp "$HU_ROOT/tmp/bench-sql.XXXXXX")
  if out=$(sqlite3 -bail -cmd ".timeout 30000" "$1" "$2" 2>"$err"); then
    rm -f "$err"
    [ -z "$out" ] || printf '%s\n' "$out"
    return 0
  fi
  echo "sqlite3 failed on ${1#"$HU_ROOT"}: $(tr '\n' ' ' <"$err")(SQL: $2)" >&2
  rm -f "$err"
  kill -TERM $$
  exit 1
}

# bench_java ARGS...: the JDK's java; a sanitizer build's runtime is preloaded
# ahead of the JVM, whose own signal handling the runtime must leave alone.
bench_java() {
  local preload
  preload=$(cat "$HU_BENCH_BUILD/jvm-preload" 2>/dev/null || true)
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0" \
    /usr/lib/jvm/java-17-openjdk-amd64/bin/java "$@"
}

# bench_figures PROGRAM FILTER COUNTER [MIN_TIME]: runs the build's Google
# Benchmark PROGRAM briefly (MIN_TIME seconds a case, default 0.01) on the
# cases FILTER picks and prints "CASE VALUE" for the first counter of each
# whose name begins with COUNTER (a scenario's figures); COUNTER may name
# several, separated by commas: "CASE VALUE1 VALUE2 ...". The program is
# built first (a tree made by tools/run leaves benchmarks out until its end);
# it runs with abstract socket names of its own, apart from the bench's
# daemons.
bench_figures() {
  local built
  built=$(cmake --build "$HU_BENCH_BUILD" --target "$1" 2>&1) || { printf '%s\n' "$built" >&2; return 1; }
  env -u HU_ABSTRACT_PREFIX HU_LOG_QUIET=1 "$HU_BENCH_BUILD/bin/$1" --benchmark_filter="$2" \
    --benchmark_min_time="${4:-0.01}" --benchmark_color=false 2>/dev/null |
    awk -v cs="$3" '/^BM_/ { n = split(cs, c, ","); line = $1
      for (k = 1; k <= n; k++) for (i = 2; i <= NF; i++) if (index($i, c[k]) == 1) {
        v = $i; sub(/^[^=]*=/, "", v); line = line " " v; break }
      if (line != $1) print line }'
}

# bench_figure FIGURES CASE [N]: the Nth value (default the first)
# bench_figures gave for CASE ("?" when none).
bench_figure() {
  awk -v c="$2" -v n="${3:-1}" '$1 == c { v = $(n + 1) } END { print (v == "" ? "?" : v) }' <<< "$1"
}

# A steady state: nothing changes for a while (a car driving, a phone idle
# or streaming, a route playing), so a daemon logs about a line a minute and
# writes nothing to its stores. Measuring one over a window is the test
# command's job (tools/test.d/bench.sh); the main job (tools/run) shows each
# daemon's work and leaves the windows out. A scenario measures one as a
# window only when bench_steady says so:
#   if bench_steady; then
#     bench_steady_begin LOG...        starts it over these log files
#     (the steady traffic runs for $(bench_steady_s) seconds)
#     bench_steady_end WHAT [WRITES]   ends it
#   fi
# bench_steady_end prints, per log, its lines a minute and bytes an hour in
# the window, with WRITES (the bytes written to stores in the window, when the
# scenario measured them) beside them as bytes an hour; each line also goes
# to "$HU_BENCH_LOGS/steady.txt", which the bench lists at its end. It fails
# past 1 MB an hour of log or of writes.
# bench_steady: the windows are measured (HU_BENCH_STEADY_S, their length in
# seconds, is above 0; unset or 0 leaves them out). bench_steady_s: that
# length.
bench_steady() { [ "$(bench_steady_s)" -gt 0 ]; }
bench_steady_s() {
  local s="${HU_BENCH_STEADY_S:-0}"
  [[ "$s" =~ ^[0-9]+$ ]] || { echo "HU_BENCH_STEADY_S='$s' is not a number of seconds" >&2; echo 0; return; }
  echo "$((10#$s))"
}

# bench_skip TEXT: ends the scenario as skipped (status 77), TEXT its last
# line (where what it shows is shown instead).
bench_skip() {
  echo "$*"
  exit 77
}

bench_steady_begin() {
  bench_steady_logs=("$@")
  bench_steady_sizes=()
  bench_steady_lines=()
  local f
  for f in "$@"; do
    bench_steady_sizes+=("$(stat -c %s "$f" 2>/dev/null || echo 0)")
    bench_steady_lines+=("$(wc -l < "$f" 2>/dev/null || echo 0)")
  done
  bench_steady_t0=$(date +%s.%N)
  bench_steady_from=$(date +%T)
}
bench_steady_end() {
  local what="$1" writes="${2:-}" t1 i f bytes lines line failed=0
  t1=$(date +%s.%N)
  for i in "${!bench_steady_logs[@]}"; do
    f="${bench_steady_logs[$i]}"
    bytes=$(( $(stat -c %s "$f" 2>/dev/null || echo 0) - bench_steady_sizes[i] ))
    lines=$(( $(wc -l < "$f" 2>/dev/null || echo 0) - bench_steady_lines[i] ))
    line=$(awk -v t0="$bench_steady_t0" -v t1="$t1" -v b="$bytes" -v l="$lines" -v w="$writes" \
             -v name="$(basename "$f" .log)" -v what="$what" 'BEGIN {
      t = t1 - t0; if (t <= 0) t = 1
      s = sprintf("%s, %s: %.1f log lines/min, %.0f log bytes/h (%.2f MB/h)", name, what, l * 60 / t,
                  b * 3600 / t, b * 3600 / t / 1e6)
      if (w != "") s = s sprintf(", writes %.0f bytes/h (%.2f MB/h)", w * 3600 / t, w * 3600 / t / 1e6)
      printf "%s in %.0f s", s, t }')
    line="$line ($bench_steady_from-$(date +%T))"
    echo "[steady] $line"
    echo "$line" >> "$HU_BENCH_LOGS/steady.txt"
    if awk -v t0="$bench_steady_t0" -v t1="$t1" -v b="$bytes" -v w="${writes:-0}" 'BEGIN {
         t = t1 - t0; if (t <= 0) t = 1; exit !(b * 3600 / t >= 1e6 || w * 3600 / t >= 1e6) }'; then
      echo "[steady] $(basename "$f" .log): past 1 MB an hour while nothing changes"
      failed=1
    fi
  done
  return $failed
}
