# The accessory daemon: started from its configuration file under the root,
# a scripted client on the client library asks it a few things, simulated
# phones come and go on the Bluetooth and CarPlay sockets, an iAP2 phone
# identifies, plays a track with artwork and syncs its library while a
# client watches the events and browses; then the USB side on a simulated
# bus (preloaded): a CarPlay attach switches a phone to the USB host role,
# it leaves the bus, the gadget's uevent starts the host-mode TTY with an
# iAP2 phone on a pseudo-terminal, whose leaving ends it (the TTY hangs up);
# an iAP1 device on the Bluetooth socket, then one on the TTY that a client
# drives, until the gadget's unplug ends it; then "quit".
# Where steady states are measured, windows of an idle phone and of one
# whose playback state comes once a second show what the daemon logs in
# them.
set -e
cat > "$HU_ROOT/etc/appledevd-orlenta.cfg" <<'CFG'
[General]
max_number_of_connected_devices=2
[System Info]
acc_name=Bench head unit
acc_manuf=Bench Systems
acc_firmware_version=2.4.1
[Plugins]
media_library_db_path=/data/appledevd/medialib.db
artwork_path=/data/appledevd
CFG
mkdir -p "$HU_ROOT/dev/bus/usb/001"
bench_start appledevd env LD_PRELOAD="$HU_BENCH_BUILD/lib/libusbbussim_auto.so" \
  appledevd -e com.bench.app -m "$HU_BENCH_BUILD/lib/libappledevmedialib.so" \
  -l "$HU_BENCH_BUILD/lib/libappledevd_test_usbhost_ok.so"
pid=$(awk '$2 == "appledevd" { p = $1 } END { print p }' "$HU_ROOT/.bench-pids")
bench_wait_until 5 sim-appledevd-client hello || { echo "appledevd did not come up"; exit 1; }
sim-appledevd-client get acc_name
sim-appledevd-client get acc_firmware_version
sim-appledevd-client set acc_model "Bench model 7"
sim-appledevd-client get acc_model
sim-appledevd-client set media_library_persistence_plugin /data/evil.so
sim-appledevd-client iap-state
# Phones handed over on the transports' sockets: an iAP2 phone on the
# Bluetooth socket, a phone that only speaks iAP1 on the CarPlay socket.
hello_counts() { sim-appledevd-client hello | grep "HELLO: $1 device" >/dev/null; }
devices_are() {
  bench_wait_until 5 hello_counts "$1" && return 0
  echo "appledevd: expected $1 device(s)"; return 1
}
# A phone holds its link for the time given, or leaves at SIGTERM once
# what it is there for was shown.
sim-iap2-phone bluetooth_iap 00:11:22:33:44:55 20000 & bt=$!
devices_are 1
sim-iap2-phone carplay_iap - 20000 iap1 & cp=$!
devices_are 2
sleep 0.3
sim-appledevd-client devices
kill -TERM "$cp" "$bt"
wait "$cp"
wait "$bt"
devices_are 0
sim-appledevd-client devices
# A phone that identifies, plays a track with artwork and syncs a small
# library; a client prints the events, then browses the synced library.
sim-appledevd-client watch 1500 & w=$!
sleep 0.3
sim-iap2-phone bluetooth_iap 00:11:22:33:44:66 20000 play & pl=$!
wait "$w"
# Playing, pausing, the track, its artwork and the library of that phone.
sim-appledevd-client ops 0
kill -TERM "$pl"
wait "$pl"
devices_are 0
# Steady states: an iAP2 phone connected and idle, then one playing that
# sends its playback state (the elapsed time) once a second; the daemon's
# log is measured in a window of each.
if bench_steady; then
  steady=$(bench_steady_s)
  sim-iap2-phone bluetooth_iap 00:11:22:33:44:88 $(( (steady + 3) * 1000 )) > /dev/null & idle=$!
  devices_are 1
  sleep 1
  bench_steady_begin "$HU_BENCH_LOGS/appledevd.log"
  sleep "$steady"
  bench_steady_end "an iAP2 phone connected and idle"
  kill -TERM "$idle"
  wait "$idle"
  devices_are 0
  mkdir -p "$HU_ROOT/tmp"
  sim-iap2-phone bluetooth_iap 00:11:22:33:44:99 $(( (steady + 5) * 1000 )) playing > "$HU_ROOT/tmp/np.out" & np=$!
  # Identified, the track and its artwork taken, the library asked for.
  bench_wait_until 10 grep -q 'playing "Bench Song"' "$HU_ROOT/tmp/np.out" || { cat "$HU_ROOT/tmp/np.out"; echo "the phone did not play"; exit 1; }
  sleep 2
  bench_steady_begin "$HU_BENCH_LOGS/appledevd.log"
  sleep "$steady"
  bench_steady_end "an iAP2 phone playing, its playback state once a second"
  kill -TERM "$np"
  wait "$np"
  devices_are 0
fi
# USB: the attach finds the simulated phone and switches its role (event 1);
# it leaves the bus, "remove@" makes the daemon search and drop its record.
sim-appledevd-client attach 400
sim-appledevd-client devices
sim-usb-inject "$HU_ROOT/dev" uevent 0 remove@/devices/platform/usb1/1-1 ACTION=remove
devices_are 0
# The phone comes back as USB host on the gadget's TTY.
bench_setprop sys.usb.config carplay_bkm
sim-iap2-phone tty:/dev/ttyIAP20 - 1000 & tty=$!
bench_wait_until 5 test -L "$HU_ROOT/dev/ttyIAP20" || true
sim-usb-inject "$HU_ROOT/dev" route 0 rndis0
sim-usb-inject "$HU_ROOT/dev" uevent 0 change@/devices/virtual/android_usb/android0 \
  ACTION=change USB_STATE=CONFIGURED
devices_are 1
sleep 0.3
sim-appledevd-client devices
# The phone leaves: its TTY hangs up and ends; the gadget's unplug follows.
wait "$tty"
devices_are 0
sim-usb-inject "$HU_ROOT/dev" uevent 0 change@/devices/virtual/android_usb/android0 \
  ACTION=change USB_STATE=DISCONNECTED
sim-appledevd-client devices
# A device that only speaks iAP1 on the Bluetooth socket: the detection
# falls back to iAP1 and the engine identifies it; it serves a small
# library with artwork while it stays.
sim-iap1-device bluetooth_iap 00:11:22:33:44:77 20000 & i1=$!
sleep 0.5
sim-appledevd-client devices
kill -TERM "$i1"
wait "$i1"
# (through a file: grep -q in a pipe may cut the client's output short)
hello_none() {
  sim-appledevd-client hello > "$HU_ROOT/iap1-hello.txt"
  grep -q "HELLO: 0 device" "$HU_ROOT/iap1-hello.txt"
}
bench_wait_until 5 hello_none || true
cat "$HU_ROOT/iap1-hello.txt"
# A device that only speaks iAP1, as USB host on the gadget's TTY: the
# engine identifies it and takes it to extended mode; a client plays,
# pauses, sets shuffle, reads the track, the artist records, the artwork
# and the lingo options, each through the device.
rm -f "$HU_ROOT/dev/ttyIAP20"
sim-iap1-device tty:/dev/ttyIAP20 - 20000 & t1=$!
bench_wait_until 5 test -L "$HU_ROOT/dev/ttyIAP20" || true
sim-usb-inject "$HU_ROOT/dev" uevent 0 change@/devices/virtual/android_usb/android0 \
  ACTION=change USB_STATE=CONFIGURED
devices_are 1
sim-appledevd-client devices
sim-appledevd-client ops 0
# The cable goes while the device is still there: the unplug ends its TTY.
sim-usb-inject "$HU_ROOT/dev" uevent 0 change@/devices/virtual/android_usb/android0 \
  ACTION=change USB_STATE=DISCONNECTED
devices_are 0
kill -TERM "$t1"
wait "$t1"
sim-appledevd-client quit
status=0
wait "$pid" || status=$?
echo "appledevd exited with status $status"
[ "$status" = 0 ]
echo "appledevd: phones came and went on Bluetooth, CarPlay, USB and the host-mode TTY, iAP2 and iAP1 devices served to clients, clean exit"
# The media library's cost as it grows (its plug-in's benchmark): a whole
# track list read in the client's windows of 8,192, per track, and one page
# at the end of the list, at 1,000 and 100,000 tracks.
figures=$(bench_figures appledevmedialib_bench 'BM_(WholeTrackList|LastPage)/' per_)
echo "$figures"
f() { bench_figure "$figures" "$1"; }
list="$(f BM_WholeTrackList/1000)/$(f BM_WholeTrackList/100000)"
page="$(f BM_LastPage/1000)/$(f BM_LastPage/100000)"
echo "appledevd: devices served, clean exit; track list $list a track, last page $page at 1k/100k tracks"
