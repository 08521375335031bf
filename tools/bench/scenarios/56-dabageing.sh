# The car leaves a region: the radio plays a national ensemble heard
# everywhere; two regional ensembles of the region it drives in were found
# by seeking and stored, their stations' quality counts at their highest (20,
# as a car that has driven there a while has them). Then the car drives out
# of their region (the scenario creates a file: the simulated air has
# nothing on their frequencies any more). Every sweep of the sub receiver
# reports their frequencies empty and lowers their stations' counts by one:
# ten sweeps later they are out of the station list, then their counts rest
# at the lowest, the rows still stored. The national station stays listed
# and plays. Driven by conditions: seconds of wall time.
set -e
bench_up servicemanager servicemanager
bench_wait_file /dev/binder
bench_up dspd socket=dspd/stream/0660 sim-dspd
# The DAB scenario's daemon, when it ran, gives way (one copy per root).
bench_down dabsvcd

air="$HU_ROOT/tmp/56-dabageing.air"
left="$HU_ROOT/tmp/dab-left-the-region"
chiplog="$HU_ROOT/data/dab-ageing-chip.log"
db="$HU_ROOT/dab/DABdata.db"
mkdir -p "$HU_ROOT/tmp" "$HU_ROOT/dab" "$HU_ROOT/data"
rm -f "$left" "$chiplog"
cat >"$air" <<EOF
tune_delay_ms 150
period_ms 500
ensemble 174928 E1 C181 National
rssi -50
service C221 0 1 10 National Pop
ensemble 178352 E1 C1A2 North
rssi -55
service C2A1 0 2 10 North Radio
service C2A2 0 3 1 North News
gone 0 $left
ensemble 181936 E1 C1A3 North Local
rssi -60
service C3A1 0 4 10 Harbour FM
gone 0 $left
EOF
# What another scenario stored stays out of it.
rm -f "$HU_ROOT"/dab/DABdata.db* "$HU_ROOT"/data/data/dab/DAB*.db*
bench_service dabageing socket=dabsvcd/stream/0660 env \
  LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimdab_auto.so" HU_SIM_DAB_LOG="$chiplog" HU_SIM_DAB_AIR="$air" dabsvcd
bench_setprop ctl.start dabageing
bench_wait_prop init.svc.dabageing running

q() { bench_sql "$db" "$1"; }
regional="Freq IN (178352, 181936) AND Uid > 1"
# The station list as the radio application reads it: the daemon's view.
listed() { q "SELECT Svclabel FROM View_Stationlist ORDER BY Svclabel;" | sed 's/ *$//' | paste -sd, - | sed 's/,/, /g'; }

# Once the tuner has found and played the national ensemble: DAB mode, a
# frequency seek up to each regional ensemble, then the national station,
# each going on once it has shown its service (the application says hello
# until the command gate opens).
up=0
for _ in $(seq 6); do
  if sim-dab-app -q 100 "0" >/dev/null 2>&1; then up=1; break; fi
done
[ $up = 1 ] || { echo "dabsvcd did not open its command gate"; exit 1; }
link='?{"msg_id":"14", "Link":"0"}'
sim-dab-app -q 300 '?{"msg_id":"0","freq":"174928","eid":"49537"' "13 7" "64 1 1" \
  "1 1" '?{"msg_id":"0","freq":"178352","eid":"49570"' "$link" \
  "1 1" '?{"msg_id":"0","freq":"181936","eid":"49571"' "$link" \
  "3 174928 49537 49697 0" '?"comp_label":"National Pop' >"$HU_ROOT/tmp/56-dabageing.out" 2>&1 ||
  { cat "$HU_ROOT/tmp/56-dabageing.out"; echo "the radio application's seeks and choice did not end as expected"; exit 1; }
bench_wait_file /dab/DABdata.db 30
regional_stored() { local n; n=$(q "SELECT count(*) FROM EsbTable WHERE $regional;"); [ "${n:-0}" -ge 3 ]; }
bench_wait_until 30 regional_stored || true
stored=$(q "SELECT count(*) FROM EsbTable WHERE $regional;")
[ "${stored:-0}" -ge 3 ] || { echo "the seeks stored ${stored:-0} regional stations, not 3"; exit 1; }
q "UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1;" >/dev/null
echo "[db] station list in the region: $(listed)"

# The car drives out of the region.
mark=$(wc -l <"$chiplog")
start=$(date +%s%N)
touch "$left"
# Sweeps of the sub receiver (the scan's mode byte 0) since the car left.
sweeps() { tail -n +"$((mark + 1))" "$chiplog" | awk '/ 03 48 / { split($0, m, ": "); n = split(m[2], b, " "); if (n >= 18 && b[18] == "01") c++ } END { print c + 0 }'; }
region_unlisted() { [ "$(q "SELECT count(*) FROM View_Stationlist WHERE Freq IN (178352, 181936);")" = 0 ]; }
bench_wait_until 60 region_unlisted || { echo "the region's stations were still listed after 60 s: $(listed)"; exit 1; }
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "[dabsvcd] the region's stations left the station list ${ms} ms after the car left it, $(sweeps) sweeps later; counts now: $(q "SELECT DISTINCT Sqcount FROM EsbTable WHERE $regional;" | paste -sd' ' -)"
echo "[db] station list out of the region: $(listed)"
counts_rested() { [ "$(q "SELECT count(*) FROM EsbTable WHERE $regional AND (Sqcount > 0 OR Sq > 0);")" = 0 ]; }
bench_wait_until 30 counts_rested || { echo "the region's counts did not reach their lowest: $(q "SELECT Sqcount FROM EsbTable WHERE $regional;" | paste -sd' ' -)"; exit 1; }
kept=$(q "SELECT count(*) FROM EsbTable WHERE $regional;")
[ "$kept" = "$stored" ] || { echo "the region's rows were $stored, now $kept"; exit 1; }
echo "[db] the region's $kept rows kept at count 0 and quality 0 after $(sweeps) sweeps"
[ "$(q "SELECT count(*) FROM View_Stationlist WHERE Freq=174928;")" -ge 1 ] || { echo "the national station left the list"; exit 1; }
[ "$(q "SELECT Freq FROM EsbTable WHERE Uid=1;")" = 174928 ] || { echo "the national station no longer plays"; exit 1; }
bench_setprop ctl.stop dabageing
bench_wait_prop init.svc.dabageing stopped 10
echo "dabsvcd: the car left a region; its $kept stations aged out of the station list in ${ms} ms, one count a sweep that found their frequencies empty, and stay stored at the lowest count; the national station stayed listed and played"
