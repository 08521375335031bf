# The DAB daemon: init starts it with the simulated chip and board device
# preloaded; it initialises the chip and both receivers, opens the command
# gate with no last service stored; it creates "/dab", its station database and the
# binder service; a scripted radio application sends commands and prints the
# events, then seeks through the simulated air and plays what it finds; the
# mutes reach "dspd" (or a printing stand-in when it is not up).
set -e
if [ "$(bench_getprop init.svc.servicemanager)" != running ]; then
  bench_service servicemanager servicemanager
  bench_setprop ctl.start servicemanager
  bench_wait_prop init.svc.servicemanager running
fi
bench_wait_file /dev/binder
if [ "$(bench_getprop init.svc.dspd)" != running ]; then
  bench_service dspd socket=dspd/stream/0660 dspd-print
  bench_setprop ctl.start dspd
  bench_wait_prop init.svc.dspd running
fi

chiplog="$HU_ROOT/data/dab-chip.log"
# The air the simulated chip receives: two ensembles, an empty channel between.
air="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/55-dabsvcd.air"
bench_service dabsvcd socket=dabsvcd/stream/0660 env \
  LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimdab_auto.so" \
  HU_SIM_DAB_LOG="$chiplog" HU_SIM_DAB_AIR="$air" dabsvcd
bench_setprop ctl.start dabsvcd
bench_wait_prop init.svc.dabsvcd running
bench_wait_file /dab/DABdata.db
up=0
for _ in $(seq 100); do
  if binderdump | grep -q dab_daemon; then up=1; break; fi
  sleep 0.05
done
[ $up = 1 ] || { echo "dab_daemon was not published"; exit 1; }
binderdump dab_daemon
ls -ld "$HU_ROOT/dab" | awk '{ print "/dab", $1 }'
ls "$HU_ROOT/dab"

# The chip initialisation: reset, system set-up, then both receivers; the
# sub receiver's label notifier is its last command.
inited=0
for _ in $(seq 200); do
  if grep -q ': 02 09 34 01' "$chiplog" 2>/dev/null; then inited=1; break; fi
  sleep 0.05
done
[ $inited = 1 ] || { echo "the chip was not initialised"; exit 1; }
grep -q 'pin SN_RST 1' "$chiplog"
grep -c 'host msg' "$chiplog" | sed 's/^/chip commands during the initialisation: /'
grep -E ': 0[12] 15 ' "$chiplog" | cut -c1-60 | sed 's/^/[chip] /'
sleep 0.2  # the wake-up task opens the command gate on its next pass

out="$HU_ROOT/tmp/dabc-client.out"
# Hello, DAB mode 7 (events 14 and 12), the antenna on (setting 3), one
# status report of the main tuner, an unknown setting, out of the DAB modes.
dabc-client "13 7" "64 3 1" "241 0" "241 -1" "64 46 1" "13 1" | tee "$out" | sed -u 's/^/[dabc-client] /'
grep -q '"msg_id":"128"' "$out"
grep -q '{"msg_id":"14", "Link":"0"}' "$out"
grep -q '{"msg_id":"12"}' "$out"
grep -q '"msg_id":"7","tuner_id":"1"' "$out"
[ -f "$HU_ROOT/data/data/dab/DABdata.db" ]  # the setting was saved
# DAB mode, frequency seek (SeekMode 1), seek up twice: the first ensemble,
# then past the empty channel to the second; then a station-list choice of a
# service of the first.
seek="$HU_ROOT/tmp/dabc-seek.out"
dabc-client -q 1500 "13 7" "64 1 1" "1 1" "1 1" "3 174928 49537 49698 0" | tee "$seek" | sed -u 's/^/[dabc-client] /'
grep -q '"comp_label":"One Pop' "$seek"
grep -q '"comp_label":"Two Pop' "$seek"
grep -q '"comp_label":"One News' "$seek"
grep -c 'host msg' "$chiplog" | sed 's/^/chip commands so far: /'
echo "dabsvcd: started by init, chip and both receivers initialised, with its database and dump, commands turned into events, settings stored and saved, ensembles of the air found by seeking, stored and played"
