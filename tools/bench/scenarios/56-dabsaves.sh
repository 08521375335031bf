# What the DAB daemon writes while the radio plays: dabsvcd under
# hu-fsrecord (totals of its writes under "/dab", the working database, and
# "/data", the saved copies, and of its syncs), from an empty database, on
# the air of the DAB scenario without its fades and without the first
# ensemble's second frequency (where the following moves the last service
# from one frequency to the other and back, a change every save must keep).
# The radio application seeks the second ensemble and plays a station of the
# first; the sub receiver's background scans find them again and again and
# ask for a save after each. The stations' quality counts are then set to
# their highest (20, as a car that has driven a while has them), and the sub
# receiver hears the playing ensemble weaker than the main receiver does:
# the steady state a car reaches after its first minutes in one place, where
# the scans store nothing new. A window of that play, from one save to the
# third after it, is measured and put per hour; "before" counts every
# skipped save as the written save it was (its bytes and syncs measured in
# the same run). The working database ("/dab") is written only when
# something heard differs from what is stored: nothing in the window. The
# saves are told by their lines, so the daemon writes every line
# ("dabsvcd.debug") until then; a second window of the same play, with its
# default log, measures what it logs (the rounds' lines once, then a summary
# a minute) and writes: HU_BENCH_STEADY_S seconds, at least 20 (a round of
# each tuner and two saves).
# A steady-state measurement only: skipped where none are measured (the
# main job).
set -e
bench_steady || bench_skip "a steady state only (what dabsvcd writes per hour of play): tools/test.d/bench.sh" \
  "measures it, HU_BENCH_STEADY_S=N here"
bench_up servicemanager servicemanager
bench_wait_file /dev/binder
bench_up dspd socket=dspd/stream/0660 sim-dspd
# The DAB scenario's daemon, when it ran, gives way (one copy per root).
bench_down dabsvcd

saves_measured=3  # saves asked for in the window of radio play measured
window=$(bench_steady_s)  # seconds of the default log's window
[ "$window" -ge 20 ] || window=20
air="$HU_ROOT/tmp/56-dabsaves.air"
summary="$HU_ROOT/tmp/56-dabsaves.summary"
log="$HU_BENCH_LOGS/dabsaves.log"
mkdir -p "$HU_ROOT/tmp" "$HU_ROOT/dab" "$HU_ROOT/data"
rm -f "$summary"
sed '/^also /d' "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/55-dabsvcd.air" > "$air"
# The sub receiver (handle 2) hears the played ensemble at -120 dBm.
echo "heard 2 174928 -120" >> "$air"
# What the DAB scenario stored stays out of it.
rm -f "$HU_ROOT"/dab/DABdata.db* "$HU_ROOT"/dab/DABpreset.db* "$HU_ROOT"/dab/Analog.db* \
  "$HU_ROOT"/data/data/dab/DAB*.db*
# The radio application's presets, saved beside the stations: its own
# databases, on a write-ahead log that only its checkpoint empties, 4 presets
# and 8 analog stations of 10 and 20 committed in the logs, kept open.
applog="$HU_BENCH_LOGS/dabsaves-app.log"
bench_start dabsaves-app sim-dab-app --keep-files 6+4 12+8
bench_wait_line "$applog" 'files held open' ||
  { cat "$applog"; echo "the radio application did not open its files"; exit 1; }
bench_setprop dabsvcd.debug 1
bench_service dabsaves socket=dabsvcd/stream/0660 hu-fsrecord --or-untraced --summary "$summary" \
  --under "$HU_ROOT/dab" --under "$HU_ROOT/data" -- env \
  LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimdab_auto.so" HU_SIM_DAB_AIR="$air" dabsvcd
bench_setprop ctl.start dabsaves
bench_wait_prop init.svc.dabsaves running

# summary KEY [FOLDER]: a total of the recorder's summary (0 before its first).
summary() {
  if [ -n "${2:-}" ]; then awk -v f="$2" '$1 == "bytes" && $2 == f { print $3 }' "$summary" 2>/dev/null
  else awk -v k="$1" '$1 == k { print $2 }' "$summary" 2>/dev/null; fi | grep . || echo 0
}
data_written() { summary bytes "$HU_ROOT/data"; }
logged() { grep -c -- "$1" "$log" 2>/dev/null || true; }
# summary_fresh: waits for a summary written a second or more after the
# call, which holds every write made before it.
summary_after() { awk -v a="$1" -v b="$(summary seconds)" 'BEGIN { exit !(b >= a + 1) }'; }
summary_fresh() {
  local from
  grep -q '^untraced' "$summary" 2>/dev/null && return 0
  from=$(summary seconds)
  bench_wait_until 10 summary_after "$from" && return 0
  echo "the recorder's summary was not written again within 10 s"
  return 1
}

# Once the tuner has found and played the first ensemble: DAB mode, a
# frequency seek up to the second, then a station of the first, each going
# on once it has shown its service. The application says hello until the
# daemon's command gate opens.
up=0
for _ in $(seq 6); do
  if sim-dab-app -q 100 "0" >/dev/null 2>&1; then up=1; break; fi
done
[ $up = 1 ] || { echo "dabsvcd did not open its command gate"; exit 1; }
sim-dab-app -q 300 '?{"msg_id":"0","freq":"174928","eid":"49537"' "13 7" "64 1 1" \
  "1 1" '?{"msg_id":"0","freq":"178352","eid":"49538"' '?{"msg_id":"14", "Link":"0"}' \
  "3 174928 49537 49698 0" '?"comp_label":"One News' >"$HU_ROOT/tmp/56-dabsaves.out" 2>&1 ||
  { cat "$HU_ROOT/tmp/56-dabsaves.out"; echo "the radio application's seek and choice did not end as expected"; exit 1; }

# The five stations of the two ensembles, their counts at the highest.
bench_wait_file /dab/DABdata.db 30
stations_stored() { [ "$(bench_sql "$HU_ROOT/dab/DABdata.db" "SELECT count(*) FROM EsbTable WHERE Uid > 1;")" -ge 5 ]; }
bench_wait_until 60 stations_stored || true
stations=$(bench_sql "$HU_ROOT/dab/DABdata.db" "SELECT count(*) FROM EsbTable WHERE Uid > 1;")
[ "$stations" -ge 5 ] || { echo "the seeks stored $stations stations, not 5"; exit 1; }
bench_sql "$HU_ROOT/dab/DABdata.db" "UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1;"

# skipped_in_a_row: how many of the last saves found nothing new.
skipped_in_a_row() {
  awk '/nothing changed since the last save/ { same = 1 }
       /End backup database/ { run = same ? run + 1 : 0; same = 0 }
       END { print run + 0 }' "$log" 2>/dev/null || echo 0
}
# The scans' saves find nothing new once every station was heard again.
saves_settled() { [ "$(skipped_in_a_row)" -ge 2 ]; }
bench_wait_until 120 saves_settled || { echo "the background scans' saves did not settle within 120 s"; exit 1; }

# The window: radio play with background scans, from the save just ended
# to the third after it. Each summary holds its own time, so two of them
# give the rates whatever their age.
summary_fresh
w0=$(summary bytes "$HU_ROOT/dab"); d0=$(data_written); s0=$(summary syncs); t0=$(summary seconds)
saves0=$(logged 'End backup database'); skips0=$(logged 'nothing changed since the last save')
from=$(date +%s.%N)
window_saved() { [ "$(logged 'End backup database')" -ge $((saves0 + saves_measured)) ]; }
bench_wait_until 120 window_saved ||
  { echo "fewer than $saves_measured saves asked for within 120 s"; exit 1; }
saves1=$(logged 'End backup database'); skips1=$(logged 'nothing changed since the last save')
secs=$(awk -v a="$from" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
summary_fresh
w1=$(summary bytes "$HU_ROOT/dab"); d1=$(data_written); s1=$(summary syncs); t1=$(summary seconds)
saves=$((saves1 - saves0)); skips=$((skips1 - skips0))

# One save as every save was written before: the stations (a setting
# changed) and the presets (the application added one, in its log). Its
# bytes and syncs, once the summary (rewritten each second) holds them.
p0=$(data_written); y0=$(summary syncs); e0=$(logged 'End backup database')
kill -USR1 "$(awk '$2 == "dabsaves-app" { p = $1 } END { print p }' "$HU_ROOT/.bench-pids")"
bench_wait_line "$applog" 'preset 11 added' || { echo "the radio application did not add a preset"; exit 1; }
sim-dab-app -q 300 "64 12 29" >/dev/null
setting_saved() { [ "$(logged 'End backup database')" -gt "$e0" ]; }
bench_wait_until 30 setting_saved || { echo "the changed setting was not saved within 30 s"; exit 1; }
summary_fresh
per_save=$(( $(data_written) - p0 )); syncs_per_save=$(( $(summary syncs) - y0 ))
# The saved presets hold the one added, which was in the application's log
# (by the save the changed setting asked for: a scan's save that began
# before the preset came may end first).
saved_presets() { bench_sqlite_read "$HU_ROOT/data/data/dab/DABpreset.db" | awk -F'|' '$1 == "table Preset" { print $2 }'; }
presets_saved() { [ "$(saved_presets || true)" = 11 ]; }
bench_wait_until 30 presets_saved || true
saved=$(saved_presets) || true

# The same play with the daemon's default log: once each kind of line has
# come again (a round of each tuner, the first save after the one above
# that found nothing new), a window of the rounds.
mark=$(wc -l < "$log")
bench_setprop dabsvcd.debug 0
again() { tail -n +"$((mark + 1))" "$log" | grep -F -- "$1" >/dev/null; }
rounds_again() { again "BgScan(" && again "Manual(" && again "nothing changed since the last save"; }
bench_wait_until 120 rounds_again || true
again "nothing changed since the last save" || { echo "no round and save with the default log within 120 s"; exit 1; }
x0=$(summary bytes "$HU_ROOT/dab")
bench_steady_begin "$log"
sleep "$window"
steady_ok=1
bench_steady_end "playing with background scans" "$(( $(summary bytes "$HU_ROOT/dab") - x0 ))" || steady_ok=0
bench_setprop ctl.stop dabsaves
bench_wait_prop init.svc.dabsaves stopped 10
bench_stop dabsaves-app

echo "[dabsvcd] $secs s of radio play with background scans: $saves saves asked for, $skips with nothing new"
echo "[dabsvcd] a save that writes: $per_save bytes under /data, $syncs_per_save syncs"
# figure FORMAT: the window per hour (bytes) and per minute (syncs), the
# working database's writes, then the saves' after and before, then syncs.
figure() {
  awk -v w="$((w1 - w0))" -v d="$((d1 - d0))" -v s="$((s1 - s0))" -v t0="$t0" -v t1="$t1" -v k="$skips" \
      -v p="$per_save" -v q="$syncs_per_save" -v form="$1" 'BEGIN {
    t = t1 - t0; if (t <= 0) t = 1
    printf form "\n", w * 3600 / t / 1e6, d * 3600 / t / 1e6, (d + k * p) * 3600 / t / 1e6,
      s * 60 / t, (s + k * q) * 60 / t }'
}
untraced=$(sed -n 's/^untraced //p' "$summary" 2>/dev/null)
if [ -n "$untraced" ]; then
  echo "[dabsvcd] writes not measured: this machine refuses the trace ($untraced)"
else
  figure "[dabsvcd] per hour: %.2f MB to /dab (the working database), %.2f MB to /data (the saved copies; before: %.2f); syncs: %.1f per minute (before: %.1f)"
fi
if [ -n "$untraced" ]; then
  echo "dabsvcd playing with background scans: $saves saves asked for in $secs s, $skips with nothing new (writes not measured here)"
else
  figure "dabsvcd playing with background scans: /dab %.2f MB/h, saved copies %.2f MB/h (before %.2f), %.1f syncs/min (before %.1f)"
  # Nothing heard differs from what is stored: the flash is left alone.
  awk -v w="$((w1 - w0))" -v t0="$t0" -v t1="$t1" 'BEGIN { t = t1 - t0; if (t <= 0) t = 1; exit !(w * 3600 / t < 1e6) }' || {
    echo "dabsvcd wrote $((w1 - w0)) bytes to its working database in the window while nothing changed"; exit 1; }
fi
[ $steady_ok = 1 ] || { echo "dabsvcd logged or wrote past 1 MB an hour while nothing changed"; exit 1; }
[ "$saved" = 11 ] || { echo "the saved presets hold ${saved:-no} presets of the 11 the application committed"; exit 1; }
