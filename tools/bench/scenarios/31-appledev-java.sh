# A Java client joins through the client library's bridge: it lists the
# accessory daemon's devices, prints events and, with an iAP2 device, walks
# ARTIST and plays an item.
set -e
cat > "$HU_ROOT/etc/appledevd-orlenta.cfg" <<'CFG'
[General]
max_number_of_connected_devices=2
[System Info]
acc_name=Bench head unit
CFG
# The daemon looks for usbfs at start, whether or not a phone is on USB.
mkdir -p "$HU_ROOT/dev/bus/usb/001"
bench_start appledevd appledevd -e com.bench.app
pid=$(awk '$2 == "appledevd" { p = $1 } END { print p }' "$HU_ROOT/.bench-pids")
bench_wait_until 5 sim-appledevd-client hello || { echo "appledevd did not come up"; exit 1; }
src="$HU_BENCH_TOOLS/../../accessory/client/jni/bench"
classes="$HU_ROOT/tmp/appledev-java"
mkdir -p "$classes"
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
"$jdk/javac" -d "$classes" "$src/AppledevJavaClient.java" \
  "$src/com/brackmoor/tavo/JXQIpodClientConnection.java" \
  "$src/com/brackmoor/tavo/jni/PtrJXQIpodEvent.java" \
  "$HU_BENCH_BUILD/accessory/client/jni/generated/java/com/brackmoor/tavo/jni/JXQIpodClientJNI.java"
bench_java -Djava.library.path="$HU_BENCH_BUILD/lib" -cp "$classes" AppledevJavaClient
sim-appledevd-client quit
status=0
wait "$pid" || status=$?
echo "appledevd exited with status $status"
[ "$status" = 0 ]
echo "appledevd: a Java client listed devices and events through the JNI bridge, clean exit"
