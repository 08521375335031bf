# The Bluetooth host service as init starts it, with our PS key files: the
# controller start-up sends its keys, the stack reports itself ready
# ("OvkMeridal.stack.ready" yes, "no" after the stop), the test IPC client
# registers and sends device-service requests (one through task id 20), the
# service logs each delivery and the client prints what comes back (a frame
# for task id 21 returns to it). Where steady states are measured, a window
# where the phone tells its play position once a second measures the
# service's log in that steady state. A stop by init ends it cleanly. The
# handler tasks add their steps at the marked line.
set -e
fw="$HU_ROOT/etc/firmware/bt"
btlog="$HU_ROOT/data/bt_host_service.log"
mkdir -p "$fw" "$HU_ROOT/data/meridal"
: > "$btlog"


cat > "$fw/ps-default.psr" <<'PSR'
# board defaults
&0100 = 0001
&01be = 01d8
&0246 = 0000 0001
PSR
printf '&01f9 = 0001\n&0212 = 0010\n' > "$fw/ps-host_qlnk.psr"
printf '# patch of build 9633\n&2000 = 1234 5678 9abc\n' > "$fw/qs_b05_rom.psr"
printf '&2001 = 0001\n' > "$fw/qs_b05_rf.psr"
bench_setprop ovk.btkit.build_id 9633
bench_setprop persist.sys.bt.mac 00025B00C0DE

# The service's log goes to the bench and to a file the steps below read;
# its writes under /data and its syncs are counted (reported after its stop).
cat > "$HU_ROOT/data/bt_host_service.sh" <<WRAP
#!/usr/bin/env bash
# The stand-in kit tasks answer the device service by rule.
exec hu-fsrecord --or-untraced --summary "$HU_ROOT/data/bt_host_service.summary" --under "$HU_ROOT/data" -- \\
  env LD_PRELOAD=libbtkitrules.so bt_host_service "\$@" 2> >(tee -a "$btlog" >&2)
WRAP
chmod +x "$HU_ROOT/data/bt_host_service.sh"
# The input device of injected keys: simulated by the kit rules.
bench_setprop bt_host_service.key_device /dev/input/event7
bench_service bt_host_service "$HU_ROOT/data/bt_host_service.sh" -Z 921600 -K 0x0
bench_setprop ctl.start bt_host_service
bench_wait_prop init.svc.bt_host_service running
bench_wait_line "$btlog" "[IPC] Socket server thread listen .."
bench_wait_line "$btlog" "controller build id 9633: sending 10 packets"
# The stack says it is ready once the controller started, no client needed.
bench_wait_prop OvkMeridal.stack.ready yes
echo "address file: $(cat "$HU_ROOT/data/meridal/bt_addr.txt")"
grep -q "0x00c0de, 0x5b, 0x0002" "$HU_ROOT/data/meridal/bt_addr.txt"

sim-bt-ipc-client reg 0 0 0x0520 msg 0 0x0520 0x0016 0x4000 msg 20 0x0599 0x0017 0x4000 recv 300
# Task id 21 has no task of its own: its queue leads straight back out, so
# the message returns through the hook to the client of its class.
sim-bt-ipc-client reg 0 0 0x0520 msg 21 0x0520 0x8016 expect 1 2000
bench_wait_line "$btlog" "[IPC] put message to task_table taskid:0, prim_base:1312, prim:0x16"
bench_wait_line "$btlog" "[IPC] put message to task_table taskid:0, prim_base:1312, prim:0x17"

# ---- handler steps go here ----
# Device service: switch on (0x8000), discover three named devices (0x8008,
# 0x802D, 0x802F and 0x8032 for each, 0x802E), read the scan mode (0x8010).
sim-bt-ipc-client reg 0 0 0x0520 raw 0 0x0520 00000040 expect 1 3000 \
  raw 0 0x0520 080000400100000000 expect 9 5000 raw 0 0x0520 10000040 expect 1 3000
# A new local name: the service stores it in the security database, the
# controller takes it, and only then is 0x8006 answered with 1; then it is
# announced (0x802C).
name=$(printf 'Car Day One' | od -An -tx1 | tr -d ' \n')00
sim-bt-ipc-client reg 0 0 0x0520 raw 0 0x0520 0600004000000000$name expect 2 5000 \
  | tee "$HU_ROOT/data/name_client.out"
bench_wait_line "$btlog" 'bench controller: local name "Car Day One"'
grep -q "local name set" "$HU_ROOT/data/name_client.out"
grep -q 'local name now "Car Day One"' "$HU_ROOT/data/name_client.out"
stored=$(bench_sql "$HU_ROOT/data/meridal/security_database.db" \
  "select cast(Value as text) from storage where Name='/bluetooth/ads/localname'")
echo "local name: answered as set, stored as \"$stored\""
[ "$stored" = "Car Day One" ]
# Pairing and information: bonding the bench phone (0x0013) makes it ask for
# a PIN (0x802F, 0x803A; no 0x8030 for an entry never announced); the Android side
# answers "1234" (0x8027), the bond completes (0x8039 code 0, 0x8037); the
# remote name is read (0x8007 at once, 0x8032 with the name) and the serial
# port's RFCOMM channel found (0x8026).
phone=01002000221100  # LAP 0x200001, UAP 0x22, NAP 0x0011
echo "pairing: bond request, the phone asks for a PIN"
sim-bt-ipc-client reg 0 0 0x0520 \
  raw 0 0x0520 13000040${phone}0000000000 expect 2 3000 \
  raw 0 0x0520 27000040${phone}00040000000031323334 expect 3 3000 \
  raw 0 0x0520 07000040${phone} expect 2 3000 \
  raw 0 0x0520 26000040${phone}0000110100001000800000805f9b34fb expect 1 3000
bench_wait_line "$btlog" "bench phone: PIN accepted"
bench_wait_line "$btlog" "bench phone: serial port on RFCOMM channel 3"
echo "pairing: PIN answered, bond complete, name and RFCOMM channel read"

# AV control: configured with its own player 0 at start-up; the Android
# target client registers a media player (0x8004), the bench controller
# addresses it; an A2DP-source client reports a link up, reported to the
# device client after 3 s (0x801C) and then connected (0x8003).
bench_wait_line "$btlog" "bench controller: player 0 registered (OVK Media Player)"
echo "AV control: the Android side registers a media player"
sim-bt-ipc-client reg 15 0 0x0597 msg 2 0x0523 0x0004 0x4002 expect 1 3000
bench_wait_line "$btlog" "bench controller: player 1 registered"
bench_wait_line "$btlog" "bench controller: set addressed player 1 -> status 0x04"
echo "AV control: an A2DP-source link comes up"
sim-bt-ipc-client reg 0 0 0x0520 msg 2 0x0213 0x8002 expect 1 6000 \
  msg 2 0x0523 0x0003 0x4002 expect 1 3000

# AVRCP controller: the Android controller client (task id 14) connects to
# the bench phone (0x8033), reads its play status (0x8036), the element
# attributes the phone sends in two fragments (0x8042) and a folder listing
# (0x803F). Once connected the phone presses play on the service's own
# player: the key device gets code 164 pressed and released.
echo "AV control: the Android controller browses the phone"
sim-bt-ipc-client reg 14 0 0x0596 msg 2 0x0523 0x001d 0x4002 expect 1 3000 \
  msg 2 0x0523 0x0022 0x4002 expect 1 3000 \
  msg 2 0x0523 0x0023 0x4002 expect 1 3000 \
  raw 2 0x0523 310002400001000000000900000000000000 expect 1 3000
bench_wait_line "$btlog" "bench phone: element attributes, final fragment"
bench_wait_line "$btlog" "bench phone: folder listing of scope 1: 2 folders, 1 song"
bench_wait_line "$btlog" "key device: type 1 code 164 value 1"
bench_wait_line "$btlog" "key device: type 1 code 164 value 0"
bench_wait_line "$btlog" "bench phone: play answered with status 0"
grep -F "key device:" "$btlog"
echo "AV control: browsing answered, play from the phone reached the key device"

# The phone plays and tells the Android controller its play position once
# a second (the controller asks for the play status, the phone's positions
# follow) for three seconds. Where steady states are measured it goes on
# longer, and the service's log is measured in a window of it: each
# message's lines once, their repeats in a summary a minute.
steady=$(bench_steady_s)
seconds=$(( steady > 0 ? steady + 6 : 3 ))
bench_setprop sim.bt.phone.position_s $seconds
# The client takes frames until none came for 3 s (the positions' end).
sim-bt-ipc-client reg 14 0 0x0596 msg 2 0x0523 0x0022 0x4002 recv 3000 > "$HU_ROOT/data/positions.out" &
ct=$!
bench_wait_line "$btlog" "bench phone: its play position once a second"
if bench_steady; then
  sleep 2
  bench_steady_begin "$btlog"
  sleep "$steady"
  bench_steady_end "a phone playing, its play position once a second to the controller"
fi
wait "$ct"
bench_setprop sim.bt.phone.position_s 0
positions=$(grep -c "message 0x8051" "$HU_ROOT/data/positions.out" || true)
[ "$positions" -ge "$seconds" ] || { cat "$HU_ROOT/data/positions.out"; echo "$positions positions reached the controller"; exit 1; }
echo "AV control: $positions play positions reached the controller, one a second"

# RFCOMM data sockets: the built-in object-push server (channel 12) was
# registered when the device switched on. The Android side listens on its
# data-socket path, takes the server over for this shell's process and
# accepts; the bench remote connects at once. The connection is announced
# with the channel word and the record, the Android end of a socket pair
# passed with it; a line written there leaves as RFCOMM data, the remote
# echoes it and it comes back on the same descriptor. Closing it ends the
# connection.
bench_wait_line "$btlog" "bench remote: RFCOMM channel 12 registered"
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
owner=$(( $$ & 0xffff ))
echo "RFCOMM: the Android side serves channel 12 for process $owner and accepts"
sim-bt-ipc-client reg 6 0 0x0526 listen 65292 \
  raw 6 0x0526 01000040$(le32 $(( owner << 16 | 12 ))) expect 1 3000 \
  raw 6 0x0526 050000400cff0000 expect 1 5000 \
  take "hello over RFCOMM" 5000
# The echo's own delivery answer may race with the close: only the
# disconnection is waited for.
bench_wait_line "$btlog" "bench remote: connection 0x10c disconnected"
grep -F "bench remote:" "$btlog"
echo "RFCOMM: connection announced, descriptor passed, line echoed back, closed"
# Hands-free: the Android client connects to the bench phone (0x8000), which
# tells its indicators (service 0x801F, call state 0x8019, signal, roam and
# battery 0x8016 to 0x8018) and rings (callsetup: state 1; RING; the caller's
# number 0x801C); the client answers (0x800E, state 3), then hangs up (0x800F,
# state 0).
bench_wait_line "$btlog" "[+VERSION=20171013]"
echo "hands-free: a call from ring to hang-up"
sim-bt-ipc-client reg 27 0 0x053A \
  raw 27 0x053A 000000005634120042020101 expect 8 5000 \
  raw 27 0x053A 0900000001000000 expect 2 3000 \
  raw 27 0x053A 0a00000001000000 expect 2 3000
bench_wait_line "$btlog" "bench phone: hands-free connected, ringing"
bench_wait_line "$btlog" "bench phone: call answered"
bench_wait_line "$btlog" "bench phone: call ended"
echo "hands-free: connected, rang, answered and hung up"
# A2DP sink: the audio client waits on the sink socket; the Android client
# (class 0x0529, task id 22) activates two endpoints (0x8000) and connects
# the bench phone (0x8001 with its name, 0x800E the chosen SBC
# configuration, 0x800D opened); its start (0x8008, 0x800D started) makes
# the phone stream, and every packet reaches the audio client.
echo "A2DP sink: the audio client connects, the Android side connects and starts"
sim-bt-sink-client 300 10000 > "$HU_ROOT/data/sink_client.out" &
sinkpid=$!
bench_wait_line "$btlog" "a2dp sink  socket thread: accept returned"
avphone=5634120078bc9a  # LAP 0x123456, UAP 0x78, NAP 0x9ABC
sim-bt-ipc-client reg 22 0 0x0529 raw 22 0x0529 000016400200000000 expect 1 3000 \
  raw 22 0x0529 0100${avphone} expect 3 5000 \
  raw 22 0x0529 0700${avphone}09 expect 2 5000
bench_wait_line "$btlog" "bench phone: A2DP set configuration 0706000011150235"
bench_wait_line "$btlog" "bench phone: A2DP streaming 300 packets"
wait "$sinkpid" || { cat "$HU_ROOT/data/sink_client.out"; exit 1; }
cat "$HU_ROOT/data/sink_client.out"
grep -q "sink client: 300 packets, 36300 payload bytes" "$HU_ROOT/data/sink_client.out"
echo "A2DP sink: 48 kHz joint stereo SBC configured, 300 packets reached the audio client"

# Phonebook access: the Android client (class 0x0538, task id 23) connects
# to the bench phone (0x8000), lists "/telecom/pb" (the task steps from the
# root into telecom and pb first; entries 0x8005, end 0x8006) and pulls
# vCard "1" (data 0x8007, end 0x8008); the client prints entries and bytes.
# Strings travel as a 4-byte place holder in the fields and their bytes after.
echo "phonebook: connect, list /telecom/pb, pull one vCard"
pbphone=21436500113322  # LAP 0x654321, UAP 0x11, NAP 0x2233
sim-bt-ipc-client reg 23 0 0x0538 raw 23 0x0538 0000${pbphone}00000000000000000000000000 expect 1 3000 \
  raw 23 0x0538 05000000000064000000000000000100 expect 2 5000 \
  raw 23 0x0538 070000000000000000003100 expect 2 5000 | tee "$HU_ROOT/data/pb_client.out"
bench_wait_line "$btlog" "bench phone: vCard listing of 3 cards"
bench_wait_line "$btlog" "bench phone: vCard 1.vcf"
grep -q "3 entries in" "$HU_ROOT/data/pb_client.out"
grep -q "bytes of vCard data" "$HU_ROOT/data/pb_client.out"
echo "phonebook: 3 entries listed, one vCard pulled"
# GATT: a notification client (prim type 2) waits for the connection and
# the read result; the application client (prim type 1, requester 0xB201)
# registers an application (0x8001), connects (0x8005) and reads handle
# 0x002A (0x800C at once; the value arrives as 0x802E on the other client).
echo "GATT: register, connect, read a characteristic"
sim-bt-ipc-client reg 19 2 0x0532 expect 2 10000 > "$HU_ROOT/data/gatt_notes.out" &
notespid=$!
bench_wait_line "$HU_ROOT/data/gatt_notes.out" "registered task 19 type 2"
gattphone=21436500113322
sim-bt-ipc-client reg 19 1 0x0532 raw 19 0x0532 010001b2 expect 1 3000 \
  raw 19 0x0532 050001b20100000000${gattphone}000000000000 expect 1 3000 \
  raw 19 0x0532 0d0001b201000000410000002a000000 expect 1 3000
wait "$notespid"
cat "$HU_ROOT/data/gatt_notes.out"
grep -q "read handle 0x002a status 0: Bench battery 87%" "$HU_ROOT/data/gatt_notes.out"
echo "GATT: application registered, connected and the characteristic read"

bench_setprop ctl.stop bt_host_service
bench_wait_prop init.svc.bt_host_service stopped
bench_wait_prop OvkMeridal.stack.ready no
bench_wait_line "$btlog" "[bt_host_service]: exit normally"
# What the service wrote under /data and synced in its session.
sum="$HU_ROOT/data/bt_host_service.summary"
if [ -s "$sum" ] && ! grep -q '^untraced' "$sum"; then
  awk '$1 == "seconds" { t = $2 } $1 == "syncs" { s = $2 } $1 == "bytes" { b += $3 }
       END { if (t <= 0) t = 1
             printf "[bt_host_service] its session: %d syncs in %.0f s (%.1f per minute), %d bytes written under /data (%.2f MB per hour)\n",
             s, t, s * 60 / t, b, b * 3600 / t / 1e6 }' "$sum"
fi
echo "bluetooth: keys sent for build 9633, stack ready, address from the property kept, local name stored before its answer, requests delivered, clean stop"
