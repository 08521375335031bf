# Small device utilities: the bus service, the user interface's fake nodes,
# the router host with the diagnostic client behind its TCP port. The USB
# bug-report tool runs a fake "bugreport" onto the stick (notices 6 then 5,
# then 4 for a failing one); the log forwarder sends a fake kernel log and
# logcat burst to the router, the rest when logcat ends. The JNI libraries
# show in their JVM tests.
set -e
peers="$HU_ROOT/data/sim-vlink-peers.log"
packets="$HU_ROOT/data/log-packets.log"
fake="$HU_ROOT/data/fakebin"

# fake NAME BODY: a shell script on the fake PATH folder.
fake() {
  mkdir -p "$fake"
  printf '#!/bin/sh\n%s\n' "$2" > "$fake/$1"
  chmod 755 "$fake/$1"
}

if [ "$(bench_getprop init.svc.sim-nbus-service)" != running ]; then
  bench_service sim-nbus-service sim-nbus-service
  bench_setprop ctl.start sim-nbus-service
  bench_wait_prop sim.nbus.ready 1
fi
if [ "$(bench_getprop init.svc.sim-vlink-peers)" != running ]; then
  bench_service sim-vlink-peers sim-vlink-peers --log /data/sim-vlink-peers.log
  bench_setprop ctl.start sim-vlink-peers
  bench_wait_prop sim.vlink.peers 1
fi
bench_service log-reader sim-log-reader --log /data/log-packets.log
bench_setprop ctl.start log-reader
bench_wait_prop sim.logreader.ready 1
bench_service routerhost sim-nbus-routerhost 127.0.0.1 "$(bench_getprop sim.logreader.port)"
bench_setprop ctl.start routerhost
bench_wait_line "$packets" "router port connected"

# The bug report onto the stick.
fake bugreport 'echo "== dumpstate: 2026-01-01 00:00:00"; seq 1 3000 | sed "s/^/bench report line /"'
PATH="$fake:$PATH" usbbugreport
bench_wait_line "$peers" '{"id":"6","text":"Making report in USB. Wait."}'
bench_wait_line "$peers" '{"id":"5","text":"Bugreport saved in USB Storage"}'
report=$(ls "$HU_ROOT"/storage/usb0/bugreport_*.log)
echo "report $(basename "$report"): $(wc -l < "$report") lines"
grep -q "bench report line 3000" "$report"
fake bugreport 'echo partial; exit 1'
PATH="$fake:$PATH" usbbugreport
bench_wait_line "$peers" '{"id":"4","text":"Bugreport Failure"}'

# The logs to the router.
fake dmesg 'echo "<6>[    0.000000] Booting Linux on physical CPU 0x0"'
fake logcat 'echo "logcat $*"; head -c 5000 /dev/zero | tr "\0" L; echo; echo "01-01 00:00:02.000 I/bench( 1): last line"'
PATH="$fake:$PATH" logforward
bench_wait_line "$packets" 'bytes: <6>[    0.000000] Booting Linux'
bench_wait_line "$packets" '| last: 01-01 00:00:02.000 I/bench( 1): last line'
echo "bug reports saved and refused, logs forwarded"
