# The vendor iAP2 library under an outside host on the test host: one link
# comes up, identifies against the simulated device (one rejection, then
# acceptance), answers a vehicle-status subscription, sends a location batch
# and a power update, takes the device's notifications, runs an EA session with
# data both ways and a HID media key, takes now playing with artwork, a
# media-library update with playlist contents and a call state, and is torn
# down.
# Every host event and every message the library sent is printed.
set -e
out="$HU_ROOT/tmp"
mkdir -p "$out"
iap2vendor-demo 2>"$out/iap2vendor-demo.log" | tee "$out/iap2vendor-demo.out" | sed -u 's/^/[iap2vendor] /'
grep -q "demo ok" "$out/iap2vendor-demo.out"
echo "iap2vendor: link up, identified after one rejection, control, EA and file-transfer sessions run, torn down"
