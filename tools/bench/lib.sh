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

bench_stop_all() {
  [ -f "$HU_ROOT/.bench-pids" ] || return 0
  local pid n
  tac "$HU_ROOT/.bench-pids" | while read -r pid n; do
    kill -TERM "$pid" 2>/dev/null
  done
  sleep 0.2
  tac "$HU_ROOT/.bench-pids" | while read -r pid n; do
    kill -KILL "$pid" 2>/dev/null
  done
  rm -f "$HU_ROOT/.bench-pids"
}

# bench_service NAME [socket=N/stream/0660] PROGRAM ARGS...: declares an init service.
bench_service() { echo "$*" >> "$HU_ROOT/etc/hu-init.services"; }

# bench_getprop KEY
bench_getprop() { cat "$HU_ROOT/dev/__properties__/$1" 2>/dev/null; }

# bench_setprop KEY VALUE (ctl.start / ctl.stop reach the bench's init)
bench_setprop() {
  mkdir -p "$HU_ROOT/dev/__properties__"
  if [ "$1" = ctl.start ] || [ "$1" = ctl.stop ]; then
    echo "${1#ctl.} $2" >> "$HU_ROOT/dev/__properties__/.ctl"
  else
    printf '%s' "$2" > "$HU_ROOT/dev/__properties__/.tmp.$$" &&
      mv "$HU_ROOT/dev/__properties__/.tmp.$$" "$HU_ROOT/dev/__properties__/$1"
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

# bench_java ARGS...: the JDK's java; a sanitizer build's runtime is preloaded
# ahead of the JVM, whose own signal handling the runtime must leave alone.
bench_java() {
  local preload
  preload=$(cat "$HU_BENCH_BUILD/jvm-preload" 2>/dev/null || true)
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0" \
    /usr/lib/jvm/java-17-openjdk-amd64/bin/java "$@"
}
