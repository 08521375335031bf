# The accessory daemon: started from its configuration file under the root,
# a scripted client on the client library asks it a few things, simulated
# phones come and go on the Bluetooth and CarPlay sockets, an iAP2 phone
# identifies, plays a track with artwork and syncs its library while a
# client watches the events and browses, then "quit".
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
bench_start appledevd appledevd -e com.bench.app -m "$HU_BENCH_BUILD/lib/libappledevmedialib.so"
pid=$(awk '$2 == "appledevd" { p = $1 } END { print p }' "$HU_ROOT/.bench-pids")
up=0
for _ in $(seq 100); do
  if appledevd-client hello; then up=1; break; fi
  sleep 0.05
done
[ $up = 1 ] || { echo "appledevd did not come up"; exit 1; }
appledevd-client get acc_name
appledevd-client get acc_firmware_version
appledevd-client set acc_model "Bench model 7"
appledevd-client get acc_model
appledevd-client set media_library_persistence_plugin /data/evil.so
appledevd-client iap-state
# Phones handed over on the transports' sockets: an iAP2 phone on the
# Bluetooth socket, a phone that only speaks iAP1 on the CarPlay socket.
devices_are() {
  for _ in $(seq 100); do
    appledevd-client hello | grep -q "HELLO: $1 device" && return 0
    sleep 0.05
  done
  echo "appledevd: expected $1 device(s)"; return 1
}
iap2sim-phone bluetooth_iap 00:11:22:33:44:55 1500 & bt=$!
devices_are 1
iap2sim-phone carplay_iap - 1000 iap1 & cp=$!
devices_are 2
sleep 0.3
appledevd-client devices
wait "$cp"
wait "$bt"
devices_are 0
appledevd-client devices
# A phone that identifies, plays a track with artwork and syncs a small
# library; a client prints the events, then browses the synced library.
appledevd-client watch 1500 & w=$!
sleep 0.3
iap2sim-phone bluetooth_iap 00:11:22:33:44:66 2500 play & pl=$!
wait "$w"
wait "$pl"
devices_are 0
appledevd-client quit
status=0
wait "$pid" || status=$?
echo "appledevd exited with status $status"
[ "$status" = 0 ]
