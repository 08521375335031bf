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
    # One that has ended already (a scenario killed it) is no failure.
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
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

# bench_now_cs: hundredths of a second on the monotonic clock (since boot),
# for deadlines a stepped wall clock does not move.
bench_now_cs() {
  local now _
  read -r now _ </proc/uptime
  now=${now/./}
  echo $((10#$now))
}

# bench_wait_until SECONDS COMMAND...: 0 once COMMAND succeeds, 1 once
# SECONDS passed without (looked at every 50 ms, and once more at the end).
bench_wait_until() {
  local end=$(( $(bench_now_cs) + $1 * 100 ))
  shift
  while :; do
    "$@" && return 0
    [ "$(bench_now_cs)" -lt "$end" ] || { "$@" && return 0; return 1; }
    sleep 0.05
  done
}

# bench_wait_prop KEY VALUE [SECONDS]: 0 once KEY holds VALUE, 1 on time-out.
bench_prop_is() { [ "$(bench_getprop "$1")" = "$2" ]; }
bench_wait_prop() {
  bench_wait_until "${3:-10}" bench_prop_is "$1" "$2" && return 0
  echo "time-out waiting for $1=$2"
  return 1
}

# bench_wait_line FILE TEXT [SECONDS]: until FILE holds a line containing TEXT.
bench_wait_line() {
  bench_wait_until "${3:-10}" grep -qF -- "$2" "$1" 2>/dev/null && return 0
  echo "time-out waiting for '$2' in $1"
  return 1
}

# bench_wait_binder NAME [SECONDS]: until the service manager lists NAME
# (the whole listing read: a reader that stops early would fail the
# pipeline).
bench_binder_lists() { hu-binderdump | grep -F -- "$1" >/dev/null; }
bench_wait_binder() {
  bench_wait_until "${2:-10}" bench_binder_lists "$1" && return 0
  echo "time-out waiting for $1 to be published"
  return 1
}

# bench_wait_file PATH [SECONDS]: waits until the system path exists under the root.
bench_wait_file() {
  bench_wait_until "${2:-10}" test -e "$HU_ROOT$1" && return 0
  echo "time-out waiting for $1"
  return 1
}

# bench_fat_stick SYSTEM_PATH: a FAT stick at the root's SYSTEM_PATH, as the
# car is given one: a FAT32 image (mkfs.vfat, in the root's /tmp) mounted
# through the FUSE FAT driver, whose file system holds no modes. Where the
# machine has no FUSE or the driver will not mount, it says so and the folder
# stays a plain one; bench_fat_image then says nothing. bench_fat_unplug
# takes it out again; the bench's end unplugs any left.
bench_fat_image() { [ -e "$HU_ROOT/tmp/fat$(tr / _ <<<"$1").pid" ] && echo "$HU_ROOT/tmp/fat$(tr / _ <<<"$1").img"; }
bench_fat_mounted() { [ "$(stat -f -c %t "$HU_ROOT$1" 2>/dev/null)" = 65735546 ]; }
bench_fat_stick() {
  local dir="$HU_ROOT$1" name="$HU_ROOT/tmp/fat$(tr / _ <<<"$1")" why="" tool
  mkdir -p "$dir" "$HU_ROOT/tmp"
  for tool in fusefat fusermount mkfs.vfat mcopy mdir; do
    PATH="$PATH:/usr/sbin:/sbin" command -v "$tool" >/dev/null || why="no $tool (tools/setup installs it)"
  done
  if [ -z "$why" ] && ! { [ -r /dev/fuse ] && [ -w /dev/fuse ]; }; then why="no FUSE (/dev/fuse)"; fi
  if [ -z "$why" ]; then
    rm -f "$name.img"
    truncate -s 40M "$name.img" && PATH="$PATH:/usr/sbin:/sbin" mkfs.vfat -F 32 "$name.img" >/dev/null ||
      why="mkfs.vfat failed"
  fi
  if [ -z "$why" ]; then
    # The driver dies with its mount and the mount with the driver.
    fusefat -f -o rw+,auto_unmount "$name.img" "$dir" >"$HU_BENCH_LOGS/fusefat$(tr / _ <<<"$1").log" 2>&1 &
    echo $! >"$name.pid"
    bench_wait_until 10 bench_fat_mounted "$1" ||
      { why="the FUSE FAT driver did not mount it: $(tail -n 1 "$HU_BENCH_LOGS/fusefat$(tr / _ <<<"$1").log")"
        kill "$(cat "$name.pid")" 2>/dev/null; rm -f "$name.pid"; }
  fi
  if [ -n "$why" ]; then
    echo "[stick] $1: a plain folder: $why"
  else
    echo "[stick] $1: a FAT32 image through the FUSE FAT driver"
  fi
}
# bench_fat_unplug SYSTEM_PATH: unmounted (lazily once a reader still holds a
# file there after 5 s), its driver ended with everything in the image.
bench_fat_unplugged() { ! bench_alive "$1"; }
bench_fat_unplug() {
  local pidfile="$HU_ROOT/tmp/fat$(tr / _ <<<"$1").pid" pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  bench_wait_until 5 fusermount -u "$HU_ROOT$1" 2>/dev/null || fusermount -u -z "$HU_ROOT$1" 2>/dev/null || true
  bench_wait_until 10 bench_fat_unplugged "$pid" || kill -KILL "$pid" 2>/dev/null || true
  : >"$pidfile"
}
# bench_fat_unplug_all: every FUSE mount under the root taken away.
bench_fat_unplug_all() {
  local m
  awk -v r="$HU_ROOT/" 'index($5, r) == 1 && / - fuse/ { print $5 }' /proc/self/mountinfo 2>/dev/null |
    while read -r m; do fusermount -u -z "$m" 2>/dev/null || true; done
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

# ---- SQLite files as standard readers meet them ----
# Where HU_BENCH_SQLITE is 1 (tools/test.d/bench.sh sets it), the bench reads
# every SQLite file under the root after each scenario with the plain sqlite3
# shell, a background reader holds read transactions on them the whole time
# (so every save meets one), and at the end, once everything has stopped,
# each file is read once more from a copy of its main file alone.
bench_sqlite() { [ "${HU_BENCH_SQLITE:-0}" = 1 ]; }
bench_sqlite_dir() { echo "$HU_ROOT/.bench-sqlite"; }

# bench_sqlite_find: every SQLite file under the root, in the array
# bench_sqlite_found (and each one's inode in bench_sqlite_inode): a regular
# file whose first 16 bytes are "SQLite format 3\0", whatever its name; the
# folders looked through in bench_sqlite_dirs. Left out: the bench's logs
# and scratch folder ("tmp" under the root: a daemon's "/tmp" is the
# host's), the checks' own copies and "/dev" (device nodes, sockets and the
# property store, which change all the time and hold no database). One
# process (find); the first bytes are read by the shell's builtins, again
# only for a file of another inode or size than when they were last read.
declare -gA bench_sqlite_kind=()
bench_sqlite_find() {
  local f key ino magic entries LC_ALL=C
  bench_sqlite_found=()
  bench_sqlite_inode=()
  bench_sqlite_dirs=()
  # Read whole (a line at a time from a pipe is a read a byte).
  mapfile -d '' -t entries < <(find "$HU_ROOT" \( -path "$HU_BENCH_LOGS" -o -path "$HU_ROOT/.bench-sqlite" \
    -o -path "$HU_ROOT/tmp" -o -path "$HU_ROOT/dev" \) -prune -o -type d -printf 'd %p\0' \
    -o -type f -size +511c -printf '%i %s %p\0' 2>/dev/null)
  for key in "${entries[@]}"; do
    [ "${key:0:2}" != "d " ] || { bench_sqlite_dirs+=("${key:2}"); continue; }
    ino=${key%% *}
    f=${key#* }; f=${f#* }
    if [ -z "${bench_sqlite_kind[$key]:-}" ]; then
      bench_sqlite_kind[$key]=other
      IFS= read -r -d '' -n 16 magic 2>/dev/null <"$f" && [ "$magic" = "SQLite format 3" ] &&
        bench_sqlite_kind[$key]=sqlite
    fi
    [ "${bench_sqlite_kind[$key]}" = sqlite ] || continue
    bench_sqlite_found+=("$f")
    bench_sqlite_inode+=("$ino")
  done
  return 0
}

# bench_sqlite_uri FILE [PARAMS]: FILE as an SQLite URI ("file:...?PARAMS")
# in $REPLY (no process).
bench_sqlite_uri() {
  local p="$1"
  p=${p//%/%25}; p=${p//\?/%3f}; p=${p//#/%23}
  REPLY="file:$p${2:+?$2}"
}

# bench_sqlite_shell TARGET SQL: the sqlite3 shell as a technician runs it on
# a file it may not write: read-only, batch, no start-up file, SQL (dot
# commands too) on its input, the first failing statement ends it, a lock
# waited for up to 10 s. Its output and errors on stdout; its status.
bench_sqlite_shell() {
  printf '%s\n' "$2" | env -u LD_PRELOAD sqlite3 -batch -bail -init /dev/null -readonly -cmd ".timeout 10000" "$1" 2>&1
}

# bench_sqlite_read FILE [URI_PARAMS [sha]]: reads the database whole,
# read-only: every table and view selected and the integrity check, in one
# read transaction (the statements are made from the schema inside it, so a
# view a daemon makes again meanwhile is read as it was). Prints "TYPE
# NAME|ROWS" a line, then "ok" (with "sha", the first line is the shell's
# hash of the whole content, schema included). A failure is read once more
# (a file renamed over meanwhile); when it stays, one line "STATEMENT:
# ERROR" names the first statement that fails on its own; status 1.
bench_sqlite_read() {
  local target steps out try step failed="" sha=""
  bench_sqlite_uri "$1" "${2:-}"
  target=$REPLY
  [ "${3:-}" != sha ] || sha=".sha3sum --schema"
  mkdir -p "$(bench_sqlite_dir)"
  steps=$(mktemp "$(bench_sqlite_dir)/steps.XXXXXX")
  for try in 1 2; do
    out=$(bench_sqlite_shell "$target" "BEGIN;
$sha
.output $steps
SELECT 'SELECT ' || quote(type || ' ' || name) || ', count(*) FROM (SELECT * FROM \"' || replace(name, '\"', '\"\"') || '\");'
  FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite!_%' ESCAPE '!' ORDER BY type, name;
.output stdout
.read $steps
PRAGMA integrity_check;
COMMIT;") && [ "${out##*$'\n'}" = ok ] && { rm -f "$steps"; printf '%s\n' "$out"; return 0; }
  done
  while IFS= read -r step; do
    out=$(bench_sqlite_shell "$target" "$step") || { failed="$step: ${out//$'\n'/ }"; break; }
    if [ "$step" = "PRAGMA integrity_check;" ] && [ "$out" != ok ]; then failed="$step: ${out//$'\n'/ }"; fi
  done < <(echo "SELECT count(*) FROM sqlite_master;"; cat "$steps"; echo "PRAGMA integrity_check;")
  rm -f "$steps"
  echo "${failed:-the whole read in one transaction: ${out//$'\n'/ }}"
  return 1
}

# bench_sqlite_states FILE...: what tells a change of each file or of its
# log or journal (inode, size, time of each; an empty log, as a reader makes
# one, is none), in the array bench_sqlite_state by file; one process for
# all.
bench_sqlite_states() {
  local f n ino size rest
  declare -gA bench_sqlite_state=()
  [ $# -gt 0 ] || return 0
  while IFS=$'\t' read -r n ino size rest; do
    f=${n%-wal}; f=${f%-journal}
    [ "$f" = "$n" ] || [ "$size" != 0 ] || continue
    bench_sqlite_state[$f]+="$n $ino $size $rest;"
  done < <(for f; do printf '%s\0%s\0%s\0' "$f" "$f-wal" "$f-journal"; done |
           xargs -0 stat -c $'%n\t%i\t%s\t%y' -- 2>/dev/null)
}

# bench_sqlite_held: the files under the root that a process holds open,
# other than the background reader.
bench_sqlite_held() {
  local skip
  skip=$(cat "$(bench_sqlite_dir)/reader.pids" 2>/dev/null | tr '\n' ' ')
  find /proc/[0-9]*/fd -maxdepth 1 -type l -lname "$HU_ROOT/*" -printf '%h %l\n' 2>/dev/null |
    awk -v skip=" $skip " '{ split($1, p, "/"); if (index(skip, " " p[3] " ")) next
                             sub(/^[^ ]* /, ""); sub(/ \(deleted\)$/, ""); print }' | sort -u
}

# bench_sqlite_rest FILE: a file no process holds (its writers stopped): a
# copy of its main file alone, no log or journal beside it, opened immutable,
# reads whole and holds what was committed (what a read of the file with its
# log finds); a row of each table's defaults goes in and is taken back in a
# writable copy. Prints the problems; status 1 when any, 2 when the file
# changed meanwhile (a daemon saved over it: nothing to tell yet).
bench_sqlite_rest() {
  local file="$1" copy live alone out t defaults="" problems=0 before
  copy="$(bench_sqlite_dir)/rest.db"
  rm -f "$copy" "$copy"-*
  bench_sqlite_states "$file"
  before=${bench_sqlite_state[$file]:-}
  cp -- "$file" "$copy" || { [ -e "$file" ] || return 2; echo "${file#"$HU_ROOT"}: not copied"; return 1; }
  if ! alone=$(bench_sqlite_read "$copy" immutable=1 sha); then
    echo "${file#"$HU_ROOT"} (its main file alone, immutable): $alone"
    return 1
  fi
  live=$(bench_sqlite_read "$file" "" sha) || problems=1
  bench_sqlite_states "$file"
  [ "${bench_sqlite_state[$file]:-}" = "$before" ] || return 2
  if [ $problems = 1 ]; then
    echo "${file#"$HU_ROOT"}: $live"
  elif [ "${live%%$'\n'*}" != "${alone%%$'\n'*}" ]; then
    t=$(diff <(sed '1d; $d' <<<"$live") <(sed '1d; $d' <<<"$alone") | grep '^[<>]' | tr '\n' ' ' || true)
    echo "${file#"$HU_ROOT"}: its main file alone lacks what was committed ($(stat -c %s -- "$file-wal" 2>/dev/null || echo 0) bytes of log beside it); rows with the log (<) and alone (>): ${t:-as many, other values}"
    problems=1
  fi
  # The defaults of every table at once; each on its own only to name one
  # that fails.
  while IFS='|' read -r t _; do
    [[ "$t" == "table "* ]] || continue
    t=${t#table }
    defaults+="SAVEPOINT d; INSERT OR IGNORE INTO \"${t//\"/\"\"}\" DEFAULT VALUES; ROLLBACK TO d; RELEASE d;"$'\n'
  done <<<"$alone"
  if [ -n "$defaults" ] && ! out=$(printf '%s' "$defaults" |
       env -u LD_PRELOAD sqlite3 -batch -bail -init /dev/null "$copy" 2>&1); then
    while IFS= read -r t; do
      out=$(env -u LD_PRELOAD sqlite3 -batch -bail -init /dev/null "$copy" "$t" 2>&1) ||
        { echo "${file#"$HU_ROOT"}: $t: ${out//$'\n'/ }"; break; }
    done <<<"$defaults"
    problems=1
  fi
  rm -f "$copy" "$copy"-*
  return $problems
}

# bench_sqlite_check WHEN: every SQLite file under the root read whole,
# read-only, beside what writes it; those no process holds also through
# their main file alone (bench_sqlite_rest); one on a stick ("/storage") in
# rollback-journal mode, so that a reader who cannot write its folder reads
# it. A file unchanged since it was last read so is left. Prints a line per
# problem, naming the file and the statement; status 1 when any.
declare -gA bench_sqlite_seen=()
bench_sqlite_check() {
  local when="$1" f state out problems=0 live=0 rest=0 mode i
  local -A held=()
  local -a resting=()
  mkdir -p "$(bench_sqlite_dir)"
  bench_sqlite_find
  bench_sqlite_states "${bench_sqlite_found[@]}"
  for f in "${bench_sqlite_found[@]}"; do
    state=${bench_sqlite_state[$f]:-}
    # A file is read again once it changed: a problem is told once, by the
    # scenario after which it came.
    [ "${bench_sqlite_seen["rest $f"]:-}" = "$state" ] || resting+=("$f" "$state")
    [ "${bench_sqlite_seen["live $f"]:-}" != "$state" ] || continue
    bench_sqlite_seen["live $f"]=$state
    if out=$(bench_sqlite_read "$f"); then
      live=$((live + 1))
    elif [ -e "$f" ]; then
      echo "sqlite: ${f#"$HU_ROOT"} ($when): $out"
      problems=1
    fi
    if [[ "$f" == "$HU_ROOT/storage/"* ]]; then
      mode=$(od -An -tu1 -j18 -N2 -- "$f" | tr -s ' ')
      [ "$mode" = " 1 1" ] ||
        { echo "sqlite: ${f#"$HU_ROOT"} ($when): on a stick in write-ahead-log mode (header$mode): a reader that cannot write its folder reads nothing"; problems=1; }
    fi
  done
  # Those no process holds: through their main file alone.
  [ ${#resting[@]} -eq 0 ] || while IFS= read -r f; do held[$f]=1; done < <(bench_sqlite_held)
  for ((i = 0; i < ${#resting[@]}; i += 2)); do
    f=${resting[i]}
    [ -z "${held[$f]:-}" ] && [ -e "$f" ] || continue
    out=$(bench_sqlite_rest "$f")
    case $? in
      0) rest=$((rest + 1)) ;;
      2) continue ;;  # saved over meanwhile: read at the next check
      *) sed -E "s|^([^:]*): |sqlite: \1 ($when): |" <<<"$out"
         problems=1 ;;
    esac
    bench_sqlite_seen["rest $f"]=${resting[i + 1]}
  done
  echo "$when: $live read whole, $rest read through their main file alone$([ $problems = 0 ] || echo ", FAILED")" \
    >>"$HU_BENCH_LOGS/sqlite.txt"
  return $problems
}

# bench_cpu_ticks: the processor time of the main shell ($$) and of the children it
# has waited for, in clock ticks.
bench_cpu_ticks() {
  local s
  s=$(</proc/$$/stat)
  s=${s##*) }
  set -- $s
  echo $(( ${12} + ${13} + ${14} + ${15} ))
}

# bench_sqlite_reader: the background reader, until SIGTERM. Two sides take
# turns every half second: each ends the read transactions it began a
# second before and begins new ones on every SQLite file found under the
# root then, so at every moment one side holds a shared lock (rollback
# journal) or a snapshot (write-ahead log) on each file; a writer waits at
# most a second for the side that holds (its pending lock keeps the other
# out). A side is a sqlite3 shell with the files attached read-only (ten a
# shell, their limit; more shells for more files); a file stays attached
# until it is gone or another file was renamed over its name. The files are
# looked for again once a folder has changed (its time not older than the
# last look: names made, removed or renamed; the folders are looked at ten
# times a second), and the next side turns then, so a new file or one
# renamed over is met within a fifth of a second.
bench_sqlite_reader() {
  local dir sleepfd side=0 g k key f rounds=0 most=0 next=0 stamp look=1 now last=-100
  # alias["SIDE|FILE"]: "GROUP ALIAS INODE" of each file attached;
  # count["SIDE:GROUP"]: the files attached in that shell.
  local -A fd=() pid=() count=() alias=() seen=() detach=() attach=() selects=()
  bench_sqlite_dirs=()
  dir=$(bench_sqlite_dir)
  mkdir -p "$dir"
  trap '' PIPE
  # At the end: its processor time and its shells', for the bench's summary.
  trap 'kill "${pid[@]}" 2>/dev/null; wait "${pid[@]}" 2>/dev/null; times >"$dir/reader.times"; exit 0' TERM INT HUP
  # A pipe no one writes: read -t on it sleeps without a process.
  exec {sleepfd}<> <(:)
  echo "$BASHPID" >"$dir/reader.pids"
  stamp="$dir/reader.stamp"
  while :; do
    # The folders are looked at every tenth of a second; a side turns every
    # half second, or at once when a folder changed.
    [ $look = 1 ] || for f in "${bench_sqlite_dirs[@]}"; do [[ "$stamp" -nt "$f" ]] || { look=1; break; }; done
    read -r now _ </proc/uptime  # seconds since the start, monotonic
    now=${now/./}
    now=$((10#$now))
    if (( now - last < (look ? 10 : 50) )); then
      read -t 0.1 -u "$sleepfd"
      continue
    fi
    last=$now
    if [ $look = 1 ]; then
      echo "$rounds" >"$stamp"
      bench_sqlite_find
      seen=()
      for k in "${!bench_sqlite_found[@]}"; do seen["${bench_sqlite_found[k]}"]=${bench_sqlite_inode[k]}; done
      look=0
    fi
    detach=() attach=() selects=()
    # A shell of this side that has ended holds nothing: its files are
    # attached again in a new one.
    for key in "${!pid[@]}"; do
      [ "${key%%:*}" = $side ] && ! kill -0 "${pid[$key]}" 2>/dev/null || continue
      unset 'pid[$key]'
      count[$key]=0
      for k in "${!alias[@]}"; do
        [ "${k%%|*}" = $side ] && [ "${alias[$k]%% *}" = "${key#*:}" ] && unset 'alias[$k]'
      done
    done
    # Files gone, or another renamed over their name: detached.
    for key in "${!alias[@]}"; do
      [ "${key%%|*}" = $side ] || continue
      set -- ${alias[$key]}
      [ "${seen[${key#*|}]:-}" != "$3" ] || continue
      detach[$1]+="DETACH $2;"$'\n'
      count[$side:$1]=$((count[$side:$1] - 1))
      unset 'alias[$key]'
    done
    # New ones: attached in the first shell with room.
    for f in "${bench_sqlite_found[@]}"; do
      [ -z "${alias[$side|$f]:-}" ] || continue
      for ((g = 0; ${count[$side:$g]:-0} >= 10; g++)); do :; done
      count[$side:$g]=$(( ${count[$side:$g]:-0} + 1 ))
      alias[$side|$f]="$g r$next ${seen[$f]}"
      bench_sqlite_uri "$f" mode=ro
      attach[$g]+="ATTACH '${REPLY//\'/\'\'}' AS r$((next++));"$'\n'
    done
    for key in "${!alias[@]}"; do
      [ "${key%%|*}" = $side ] || continue
      set -- ${alias[$key]}
      selects[$1]+="SELECT count(*) FROM $2.sqlite_master;"$'\n'
    done
    # Each shell of the side: the transaction begun a second ago ended, a
    # new one begun on what it holds now.
    for key in "${!count[@]}"; do
      [ "${key%%:*}" = $side ] || continue
      g=${key#*:}
      if [ -z "${pid[$key]:-}" ]; then
        exec {k}> >(exec env -u LD_PRELOAD sqlite3 -batch -init /dev/null :memory: >/dev/null 2>&1)
        fd[$key]=$k
        pid[$key]=$!
        { echo "$BASHPID"; printf '%s\n' "${pid[@]}"; } >"$dir/reader.pids"
        echo ".timeout 5000" >&"${fd[$key]}"
      fi
      printf 'COMMIT;\n%s%sBEGIN;\n%s' "${detach[$g]:-}" "${attach[$g]:-}" "${selects[$g]:-}" >&"${fd[$key]}"
    done
    if [ ${#bench_sqlite_found[@]} -gt 0 ]; then
      rounds=$((rounds + 1))
      [ ${#bench_sqlite_found[@]} -le $most ] || most=${#bench_sqlite_found[@]}
      echo "$rounds $most" >"$dir/reader.rounds"
    fi
    side=$((1 - side))
  done
}

# bench_sqlite_reader_start / bench_sqlite_reader_stop
bench_sqlite_reader_start() {
  bench_sqlite_reader </dev/null >>"$HU_BENCH_LOGS/sqlite-reader.log" 2>&1 &
  bench_sqlite_reader_pid=$!
}
bench_sqlite_reader_stop() {
  [ -n "${bench_sqlite_reader_pid:-}" ] || return 0
  kill -TERM "$bench_sqlite_reader_pid" 2>/dev/null
  wait "$bench_sqlite_reader_pid" 2>/dev/null
  bench_sqlite_reader_pid=""
}
