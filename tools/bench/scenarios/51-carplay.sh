# The CarPlay session client and audio under a host program: start-up,
# attach, a phone session through the receiver stand-in (modes, screen and
# audio taken, an iAP message), one second of tone through the audio library
# with the dump on. Prints the callbacks, the recorded calls and the dump file.
set -e
out="$HU_ROOT/tmp"
mkdir -p "$out"
carplay-demo 2>"$out/carplay-demo.log" | tee "$out/carplay-demo.out" | sed -u 's/^/[carplay] /'
grep -q "demo ok" "$out/carplay-demo.out"
grep -q "dump file: /data/carplay_dump_output_48000Hz_2ch_" "$out/carplay-demo.out"
echo "carplay: session attached, modes, screen and audio taken, one second of tone played and dumped"
