# The vehicle link: init starts the micro-controller simulator on a
# pseudo-terminal, the "svc.micom" and user-interface fakes and vehiclelinkd
# (key and board-control devices preloaded). The link comes up with the
# handshake and version; a key is injected before the sync; after command 200
# frames turn into JSON and commands into frames; a firmware download from
# the USB stick reports its progress and ends in the recorded restart. In
# between (where steady states are measured), a window of unchanged status
# frames shows what the daemon logs while the car only drives.
set -e
peers="$HU_ROOT/data/sim-vlink-peers.log"
keys="$HU_ROOT/data/vlink-keys.log"
ctl="$HU_ROOT/dev/sim-micom.ctl"

micom() { echo "$*" > "$ctl"; }

# The bus service of the bus scenario, or our own when run alone.
if [ "$(bench_getprop init.svc.sim-nbus-service)" != running ]; then
  bench_service sim-nbus-service sim-nbus-service
  bench_setprop ctl.start sim-nbus-service
  bench_wait_prop sim.nbus.ready 1
fi

bench_service sim-micom sim-micom --image-out /data/micom-image.bin
bench_setprop ctl.start sim-micom
bench_wait_prop sim.micom.ready 1
bench_service sim-vlink-peers sim-vlink-peers --log /data/sim-vlink-peers.log
bench_setprop ctl.start sim-vlink-peers
bench_wait_prop sim.vlink.peers 1

bench_setprop ro.ruv.version.prefix FW0100000
bench_service vehiclelinkd env LD_PRELOAD="$HU_BENCH_BUILD/lib/libvlinksim_auto.so" \
  HU_SIM_KEYS_LOG="$keys" HU_SIM_MISC_LOG="$HU_ROOT/data/vlink-misc.log" vehiclelinkd
bench_setprop ctl.start vehiclelinkd
bench_wait_prop micom.version.name ABCDE1AF123456_78
sim-nbus-node node.bench.vlink --list --once | tee "$HU_ROOT/data/vlink-list.txt"
grep -q node.micom "$HU_ROOT/data/vlink-list.txt"

# Before the sync a knob turn is a key event, not JSON.
micom frame F9 08 00 02
bench_wait_line "$keys" "key code 0x20 value 2"
bench_wait_prop sim.micom.rx.f908 1

sim-vlink-app 200
bench_wait_line "$peers" '{"mask":"32","CLIMATE_SUPPORT":"0"}'

# Frames into JSON (climate at 24.0 degrees, a split steering-wheel frame,
# then a bad frame and a stray byte before a temperature frame).
micom frame FA 23 00 14 1E 00 00 6C 12 E4 64 34 0A 00
bench_wait_line "$peers" '"D_TEMP":"24.0","P_TEMP":"29.0"'
micom split F9 06 01 00 12 34 56 01
bench_wait_line "$peers" '{"mask":"64","WHKEY_VOLUP":"1"'
micom bad F9 07 01
micom raw 55
micom frame F9 B2 01 2C
bench_wait_line "$peers" '{"mask":"16384","CPU_TEMP":"300"}'
if grep -q '{"mask":"128"' "$peers"; then echo "the bad frame was taken"; exit 1; fi

# A car that only drives: the controller sends unchanged car status,
# temperature and climate every 100 ms, the kinds alternating. Where steady
# states are measured, the daemon's log is measured after a second of it:
# each kind was logged when it first came, the repeats are counted into a
# summary a minute.
if bench_steady; then
  status() {
    micom frame F9 04 01 00 00 00 00 00 00 00 00 00 00 00
    micom frame F9 B2 01 2C
    micom frame FA 23 00 2C 2C 00 00 6C 12 E4 64 34 03 00
  }
  for _ in $(seq 10); do status; sleep 0.1; done
  bench_steady_begin "$HU_BENCH_LOGS/vehiclelinkd.log"
  end=$((SECONDS + $(bench_steady_s)))
  while [ $SECONDS -lt $end ]; do status; sleep 0.1; done
  bench_steady_end "unchanged car status, temperature and climate every 100 ms"
fi
# The controller's last frames acknowledged (their count stands still)
# before the commands, whose answers the daemon waits for.
acks=-1
for _ in $(seq 100); do
  now=$(bench_getprop sim.micom.rx.fa00)
  [ "$now" = "$acks" ] && break
  acks=$now
  sleep 0.3
done

# Commands into frames, pin lines and the board device.
sim-vlink-app 210-258 304-655370 214-3 218-5
bench_wait_prop sim.micom.rx.f909 1
bench_wait_prop sim.micom.rx.f802 1
bench_wait_line "$peers" '{"mask":"131072","IOCTL_PIN":"5","IOCTL_STATUS":"1"}'

# Firmware from the USB stick: progress, then the recorded restart.
head -c 4096 /dev/urandom > "$HU_ROOT/storage/usb0/FW01_MICOM.bin"
sim-vlink-app 202
bench_wait_line "$peers" '{"id":"10","text":"Micom Firmware Update Started"}'
bench_wait_line "$peers" '{"mask":"16","SEND_BIN_PROGRESS":"100"}' 60
# 410 chunks of at most 10 bytes, zero-padded; a chunk whose acknowledgement
# a loaded machine delays is sent again, so there may be a few more.
image_told() { [ -n "$(bench_getprop sim.micom.image || true)" ]; }
bench_wait_until 60 image_told || true
img=$(bench_getprop sim.micom.image || true)
read -r size chunks pad <<<"$img"
if [ "$size" != 4096 ] || [ "${chunks:-0}" -lt 410 ] || [ "$pad" != 1 ]; then
  echo "firmware image as the controller got it: ${img:-none} (want 4096 bytes, 410 chunks or more, zero-padded)"
  exit 1
fi
bench_wait_file /dev/.reboot 30
bench_wait_prop init.svc.vehiclelinkd stopped
cmp "$HU_ROOT/storage/usb0/FW01_MICOM.bin" "$HU_ROOT/data/micom-image.bin"
echo "vehicle link: handshake, key before sync, JSON after it, commands as frames, firmware downloaded and restart recorded"
