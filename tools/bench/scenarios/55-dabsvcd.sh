# The DAB daemon: init starts it with the simulated chip and board device
# preloaded; it initialises the chip and both receivers, opens the command
# gate with no last service stored; it creates "/dab", its station database and the
# binder service; a scripted radio application sends commands and prints the
# events, then seeks through the simulated air and plays what it finds; the
# mutes reach "dspd" (or a printing stand-in when it is not up). The first
# ensemble also carries a slideshow image and a dynamic label with DL Plus
# tags: the events follow, the image lands in "/dab/sls.img". At the end the
# chip restarts by itself and is brought back. The radio application keeps
# its own preset and analog databases in "/dab" as its SQLite program does
# (a write-ahead log that only its own checkpoint empties, rows committed
# there, its connections open): the daemon's save of the presets and its
# export to a FAT stick (an image through the FUSE FAT driver, where the
# machine has FUSE) hold every row, each a whole database in
# rollback-journal mode, and once the car was switched off (the application
# killed) the daemon's next start keeps every preset the last save held.
set -e
bench_up servicemanager servicemanager
bench_wait_file /dev/binder
bench_up dspd socket=dspd/stream/0660 sim-dspd

chiplog="$HU_ROOT/data/dab-chip.log"
# The air the simulated chip receives: two ensembles, an empty channel between.
# The fades of the following part start when the scenario creates a file.
air="$HU_ROOT/tmp/55-dabsvcd.air"
trig="$HU_ROOT/tmp/dab-fade"
mkdir -p "$HU_ROOT/tmp"
rm -f "$trig".*
# The slideshow image of the first ensemble: a JPEG-framed object of 3 kB.
slide="$HU_ROOT/tmp/55-slide.jpg"
{ printf '\377\330'; seq 1 700 | tr '\n' ' '; printf '\377\331'; } >"$slide"
{
  # a road traffic flash on sub-channel 3 of the first ensemble starts and
  # ends when the scenario creates the files
  sed "/^fig 07 12 C2 22/a figat 0 $trig.flash 05 13 02 00 02 03\\nfigat 0 $trig.flashend 05 13 02 00 00 03\\nslide 226 $slide\\nlabel Bench Song - Bench Band\\ndltag 1 1 10\\ndltag 4 14 10" \
    "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/55-dabsvcd.air"
  echo "ramp 0 1 -82 60 1 $trig.main"      # tuner 1 fades to DDF mode 2
  echo "ramp 0 2 -120 5 1 $trig.lost"      # later tuner 2 (then playing) is lost
  echo "ramp 0 2 -50 90 1 $trig.recovered" # and comes back
  echo "restart 0 $trig.restart"           # the chip restarts by itself
} >"$air"
bench_service dabsvcd socket=dabsvcd/stream/0660 env \
  LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimdab_auto.so" \
  HU_SIM_DAB_LOG="$chiplog" HU_SIM_DAB_AIR="$air" dabsvcd
bench_setprop ctl.start dabsvcd
bench_wait_prop init.svc.dabsvcd running
bench_wait_file /dab/DABdata.db
bench_wait_binder dab_daemon
hu-binderdump dab_daemon
ls -ld "$HU_ROOT/dab" | awk '{ print "/dab", $1 }'
ls "$HU_ROOT/dab"

# The radio application's own databases: 6 presets and 12 analog stations
# checkpointed into the files, 4 and 8 more committed in their logs.
applog="$HU_BENCH_LOGS/dab-app.log"
bench_start dab-app sim-dab-app --keep-files 6+4 12+8
bench_wait_line "$applog" "files held open"
grep '^radio application: /dab/' "$applog" | sed 's/^/[sim-dab-app] /'
dablog="$HU_BENCH_LOGS/dabsvcd.log"
saves() { grep -c 'End backup database' "$dablog" 2>/dev/null || true; }
# saved_since: until a save ended after the $saves_before first (10 s).
saves_grew() { [ "$(saves)" -gt "$saves_before" ]; }
saved_since() {
  bench_wait_until 10 saves_grew && return 0
  echo "no save after the setting"
  exit 1
}
saves_before=$(saves)

# The chip initialisation: reset, system set-up, then both receivers; the
# sub receiver's label notifier is its last command.
bench_wait_until 10 grep -q ': 02 09 34 01' "$chiplog" 2>/dev/null || { echo "the chip was not initialised"; exit 1; }
grep -q 'pin SN_RST 1' "$chiplog"
grep -c 'host msg' "$chiplog" | sed 's/^/chip commands during the initialisation: /'
grep -E ': 0[12] 15 ' "$chiplog" | cut -c1-60 | sed 's/^/[chip] /'
sleep 0.2  # the wake-up task opens the command gate on its next pass

out="$HU_ROOT/tmp/sim-dab-app.out"
# Hello; once the tuner, up with the chip, has found and played the first
# ensemble: DAB mode 7 (events 14 and 12), the antenna on (setting 3), one
# status report of the main tuner, an unknown setting, out of the DAB modes.
# A step that waits for its event goes on once it came; the other commands
# have a short quiet time for theirs.
sim-dab-app -q 200 '?{"msg_id":"0","freq":"174928","eid":"49537"' "13 7" '?{"msg_id":"12"}' \
  "64 3 1" "241 0" '?"msg_id":"7","tuner_id":"1"' \
  "241 -1" "64 46 1" "13 1" | tee "$out" | sed -u 's/^/[sim-dab-app] /'
grep -q '"msg_id":"128"' "$out"
grep -q '{"msg_id":"14", "Link":"0"}' "$out"
grep -q '{"msg_id":"12"}' "$out"
grep -q '"msg_id":"7","tuner_id":"1"' "$out"
bench_wait_file /data/data/dab/DABdata.db  # the setting was saved

# ---- the radio application's files: the save and the export ----
# Each copy reads whole in the sqlite3 shell opened read-only, is in
# rollback-journal mode (a reader that cannot write its folder reads it) and
# holds every row the application committed, those in its log too.
# Problems are gathered; the scenario fails with them at its end.
problems=()
problem() { echo "[store] $*"; problems+=("$*"); }
# read_rows FILE TABLE: the rows of TABLE that the read-only shell finds,
# in $rows ("" and a problem when the file does not read whole).
read_rows() {
  local out
  rows=""
  if out=$(bench_sqlite_read "$1"); then
    rows=$(awk -F'|' -v t="table $2" '$1 == t { print $2 }' <<<"$out")
  else
    problem "${1#"$HU_ROOT"}: $out"
  fi
}
# copy_holds FILE TABLE ROWS WHAT: the copy reads whole, in rollback-journal
# mode, with ROWS rows in TABLE (ROWS "+": at least one).
copy_holds() {
  local mode
  read_rows "$1" "$2"
  mode=$(od -An -tu1 -j18 -N2 -- "$1" | tr -s ' ')
  [ "$mode" = " 1 1" ] || problem "${1#"$HU_ROOT"}: in write-ahead-log mode (header$mode), not rollback journal"
  if [ "$rows" = "$3" ] || { [ "$3" = + ] && [ "${rows:-0}" -gt 0 ]; }; then
    echo "[store] ${1#"$HU_ROOT"}: $rows $4, rollback journal, read whole read-only"
  elif [ "$3" = + ]; then
    problem "${1#"$HU_ROOT"}: ${rows:-no} $4"
  else
    problem "${1#"$HU_ROOT"}: ${rows:-no} $4 the application committed"
  fi
}
[ -s "$HU_ROOT/dab/DABpreset.db-wal" ] && [ -s "$HU_ROOT/dab/Analog.db-wal" ] ||
  problem "the application's rows are not in its logs"
saved_since
copy_holds "$HU_ROOT/data/data/dab/DABpreset.db" Preset 10 "presets of 10"
# The export to the FAT stick in port 1 (a file system that holds no
# modes): done once both copies are there and the daemon's temporary copies
# are gone. Taken out, each copy is read as another machine reads it: copied
# out of the image with mtools.
bench_fat_stick /storage/usb1
stick="$HU_ROOT/storage/usb1"
sim-dab-app -q 300 "254 1" >/dev/null
exported() {
  ls "$stick"/Analog_*.db "$stick"/DABdata_*.db >/dev/null 2>&1 &&
    [ ! -e "$HU_ROOT/dab/Analog_bak.db" ] && [ ! -e "$HU_ROOT/dab/DABdata_bak.db" ]
}
bench_wait_until 10 exported || { ls -l "$stick"; echo "no export on the stick within 10 s"; exit 1; }
echo "[dabsvcd] mode changes the stick refused, logged: $(grep -c 'takes no mode' "$dablog") line(s)"
analog=$(basename "$(ls "$stick"/Analog_*.db | head -1)")
dabdata=$(basename "$(ls "$stick"/DABdata_*.db | head -1)")
if image=$(bench_fat_image /storage/usb1); then
  bench_fat_unplug /storage/usb1
  stick="$HU_ROOT/tmp/stick-out"
  mkdir -p "$stick"
  for f in "$analog" "$dabdata"; do mcopy -n -i "$image" "::/$f" "$stick/$f"; done
  echo "[stick] both copies taken out of the FAT image with mtools"
fi
copy_holds "$stick/$analog" Station 20 "analog stations of 20"
copy_holds "$stick/$dabdata" EsbTable + stations
# DAB mode, frequency seek (SeekMode 1), seek up twice from the first
# ensemble: past the empty channel to the second, then to the first one's
# other frequency; then a station-list choice of a service of the first.
seek="$HU_ROOT/tmp/dabc-seek.out"
board="$HU_ROOT/data/dspd-board.log"
boardmark=0
[ -f "$board" ] && boardmark=$(wc -l <"$board")  # the DSP scenario may not have run
# Each seek goes on once it has shown its service and the link state, the
# choice once it has shown the service.
link='?{"msg_id":"14", "Link":"0"}'
sim-dab-app -q 300 "13 7" '?{"msg_id":"12"}' "64 1 1" "1 1" '?{"msg_id":"0","freq":"178352","eid":"49538"' "$link" \
  "1 1" '?{"msg_id":"0","freq":"180064","eid":"49537"' "$link" "3 174928 49537 49698 0" '?"comp_label":"One News' |
  tee "$seek" | sed -u 's/^/[sim-dab-app] /'
grep -q '"comp_label":"One Pop' "$seek"
grep -q '"comp_label":"Two Pop' "$seek"
grep -q '"comp_label":"One News' "$seek"
grep -c 'host msg' "$chiplog" | sed 's/^/chip commands so far: /'

# ---- mutes on the DSP model, labels and the slideshow ----
if [ -s "$board" ]; then
  # The seeks and the station choice muted and unmuted the six outputs
  # through dspd: the mute reason's writes on the DSP model.
  tail -n +"$((boardmark + 1))" "$board" | grep -F 'F4 40 9C' | head -4 | sed 's/^/[dsp model] mute reason: /'
  tail -n +"$((boardmark + 1))" "$board" | grep -F 'F4 40 9C' >/dev/null || { echo "no mute on the DSP model"; exit 1; }
fi
data="$HU_ROOT/tmp/dabc-data.out"
sim-dab-app -q 60000 "13 7" >"$data" &
datalistener=$!
labels_came() {
  grep -q '"dls_title":"Bench Song"' "$data" && grep -q '"dls_artist":"Bench Band"' "$data" &&
    grep -q '"dls_album":" "' "$data" && grep -q '"sls":"/dab/sls.img"' "$data"
}
got=0
bench_wait_until 30 labels_came && got=1
kill "$datalistener" 2>/dev/null || true
wait "$datalistener" 2>/dev/null || true
grep -E '"msg_id":"[1-6]"' "$data" | sort -u | sed 's/^/[sim-dab-app] /'
[ $got = 1 ] || { echo "no label, DL Plus or slideshow events"; exit 1; }
cmp "$slide" "$HU_ROOT/dab/sls.img"
ls -l "$HU_ROOT/dab/sls.img" | awk '{ print "[dabsvcd] /dab/sls.img", $1, $5, "bytes, equal to the image on the air" }'

# ---- background scans and following ----
# The sub receiver (2) sweeps the band and dwells on what it found; on 5D it
# hears the playing ensemble again: a delay row (0, 4096) for the service.
db="$HU_ROOT/dab/DABdata.db"
q() { bench_sql "$db" "$1"; }
delay_stored() { [ "$(q 'SELECT count(*) FROM DelayDABTable;')" -ge 1 ]; }
bench_wait_until 60 delay_stored || { echo "no delay row from the background scans"; exit 1; }
grep -c ': 02 03 48 ' "$chiplog" | sed 's/^/[chip] scans started by the sub receiver: /'
q 'SELECT Eid, Sid, TEid, TSid, Delay, Level FROM DelayDABTable;' | sed 's/^/[db] delay row: /'
q 'SELECT DISTINCT Freq FROM EsbTable WHERE Uid>1 ORDER BY Freq;' | tr '\n' ' ' | sed 's/^/[db] stored frequencies: /; s/$/\n/'

# A listener keeps the events of what follows.
ev="$HU_ROOT/tmp/dabc-follow.out"
sim-dab-app -q 120000 "0" >"$ev" &
listener=$!
wait_event() {  # pattern, seconds
  bench_wait_until "$2" grep -qF "$1" "$ev" && return 0
  echo "no event $1"; kill "$listener"; exit 1
}
# Tuner 1 fades to DDF mode 2: the scans pause, the sub receiver tunes 5D and
# the blend is seamless; the receivers swap roles.
touch "$trig.main"
bench_wait_until 60 grep -q ': 00 78 ' "$chiplog" || { echo "no DAB-DAB blend"; kill "$listener"; exit 1; }
grep ': 00 78 ' "$chiplog" | head -1 | sed 's/^/[chip] StartBlending: /'
echo "[dabsvcd] DAB blend to receiver 2: the receivers swapped roles"
# An FM target of the playing service (PI C222) is prepared, time-aligned
# and drift-tracked in the background (blending events process 1).
sim-dab-app -q 300 "10 49698 2 98500" >/dev/null
wait_event '{"msg_id":"13", "process":"1", "action":"1"}' 30
echo "[dabsvcd] FM target aligned"
# DAB is lost on receiver 2: the audio blends to FM; it comes back: after
# FMLinkBackTimer (5 s) the audio links back to DAB.
touch "$trig.lost"
wait_event '{"msg_id":"14", "Link":"1"}' 30
echo "[dabsvcd] on FM: Link 1"
before=$(grep -c '"Link":"0"' "$ev")
touch "$trig.recovered"
linked_back() { [ "$(grep -c '"Link":"0"' "$ev")" -gt "$before" ]; }
bench_wait_until 30 linked_back || { echo "no link back"; kill "$listener"; exit 1; }
echo "[dabsvcd] linked back to DAB: Link 0"
# Announcements on; a road traffic flash on sub-channel 3 (One Traffic): the
# playing receiver switches to it and back when it ends.
sim-dab-app -q 300 "7 1" >/dev/null
touch "$trig.flash"
wait_event '{"msg_id":"8", "type":"2", "label":"One Traffic' 30
grep -E ': 0[12] 50 83 ' "$chiplog" | head -1 | sed 's/^/[chip] AnnouncementSwitching start: /'
touch "$trig.flashend"
wait_event '{"msg_id":"8", "type":"0"' 30
grep -E ': 0[12] 50 03 ' "$chiplog" | head -1 | sed 's/^/[chip] AnnouncementSwitching stop: /'
kill "$listener" 2>/dev/null || true
grep -oE '"msg_id":"(1[34]|8)"[^}]*' "$ev" | sed 's/^/[sim-dab-app] /'
# The chip restarts by itself while a service plays: the daemon resets it,
# sets it up again and selects the playing service again.
from=$(($(wc -l <"$chiplog") + 1))
start=$(date +%s%N)
touch "$trig.restart"
chip_back() {
  tail -n +"$from" "$chiplog" | sed -n '/chip restarted by itself/,$p' | grep -q 'pin SN_RST 1' &&
    tail -n +"$from" "$chiplog" | sed -n '/pin SN_RST 1/,$p' | grep -qE ': 0[12] 0A 46 '
}
bench_wait_until 10 chip_back || { echo "the restarted chip was not brought back"; exit 1; }
echo "[dabsvcd] the chip restarted by itself: reset, set up and the service selected again within $(( ($(date +%s%N) - start) / 1000000 )) ms"

# ---- the car switched off and on ----
# The application adds a preset (in its log) and a setting is saved; then
# the car is switched off: the application is killed with its rows in its
# log, the daemon stopped. The daemon's next start puts the saved presets
# back: all 11 of them. Then the application opens its files again, and
# closes them at its clean stop (checkpointed into the files).
apppid=$(awk '$2 == "dab-app" { p = $1 } END { print p }' "$HU_ROOT/.bench-pids")
kill -USR1 "$apppid"
bench_wait_line "$applog" "preset 11 added"
saves_before=$(saves)
sim-dab-app -q 300 "64 3 1" >/dev/null
saved_since
# The setting's save holds it (a save that began before the preset came may
# end first).
presets_saved() { bench_sqlite_read "$HU_ROOT/data/data/dab/DABpreset.db" | grep -qx 'table Preset|11'; }
bench_wait_until 10 presets_saved || true
copy_holds "$HU_ROOT/data/data/dab/DABpreset.db" Preset 11 "presets of 11"
kill -KILL "$apppid"
wait "$apppid" 2>/dev/null || true
bench_setprop ctl.stop dabsvcd
bench_wait_prop init.svc.dabsvcd stopped 10
bench_setprop ctl.start dabsvcd
bench_wait_prop init.svc.dabsvcd running
bench_wait_binder dab_daemon
read_rows "$HU_ROOT/dab/DABpreset.db" Preset
if [ "$rows" = 11 ]; then
  echo "[store] /dab/DABpreset.db after the daemon's restart: 11 presets of 11, read whole read-only"
else
  problem "/dab/DABpreset.db after the daemon's restart: ${rows:-no} presets of the 11 the last save held"
fi
opened=$(grep -c 'files held open' "$applog")
bench_start dab-app sim-dab-app --keep-files 0+0 0+0
reopened() { [ "$(grep -c 'files held open' "$applog")" -gt "$opened" ]; }
bench_wait_until 10 reopened || { echo "the application did not open its files again"; exit 1; }
bench_stop dab-app
grep -q 'files checkpointed and closed' "$applog" || { echo "the application did not close its files cleanly"; exit 1; }
if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}"
  echo "dabsvcd: ${#problems[@]} problem(s) with the radio application's files; the first: ${problems[0]}"
  exit 1
fi
echo "dabsvcd: the playing ensemble's label, its DL Plus title and artist and its slideshow image reached the radio application"
echo "dabsvcd: started by init, chip and both receivers initialised, with its database and dump, commands turned into events, settings stored and saved, ensembles of the air found by seeking, stored and played; the background scans stored a delay row, the fading main tuner was followed seamlessly to the sub tuner, an FM target was aligned, taken when DAB was lost and left when it came back, a road traffic flash was switched to and ended, a chip that restarted by itself was brought back"
