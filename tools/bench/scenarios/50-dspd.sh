# The audio DSP daemon: init starts dspd on its reserved socket with the
# simulated board preloaded (DSP and pre-amplifier adapters, settings store,
# quick-radio device, board control and the sound card). A scripted client
# changes the route, volumes and settings and mutes the outputs as the DAB
# daemon does; the transfers, store requests, mixer sets and control calls
# each step caused are printed. A client that applies again and again what
# the board holds sends nothing to the chip; where steady states are
# measured, windows of it and of a route playing with no client show what
# dspd logs and sends meanwhile.
set -e
board="$HU_ROOT/data/dspd-board.log"
: > "$board"
shown=0
# show: the board lines added since the last call (long runs shortened).
show() {
  local total new
  total=$(wc -l < "$board")
  new=$((total - shown))
  if [ "$new" -gt 40 ]; then
    sed -n "$((shown + 1)),$((shown + 20))p" "$board" | sed 's/^/  board: /'
    echo "  board: ... $((new - 20)) more lines"
  else
    sed -n "$((shown + 1)),${total}p" "$board" | sed 's/^/  board: /'
  fi
  shown=$total
}
expect() { grep -qF -- "$1" "$board" || { echo "missing on the board: $1"; exit 1; }; }

bench_setprop sys.media.radio.type 1
bench_service dspd socket=dspd/stream/0660 env LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimdsp_auto.so" \
  HU_SIM_DSP_LOG="$board" dspd
bench_setprop ctl.start dspd
bench_wait_prop init.svc.dspd running
bench_wait_until 5 sim-dspd-client "mode 4098 1" >/dev/null 2>&1 || { echo "dspd did not come up"; exit 1; }
echo "-- start: settings read, board opened"
show

echo "-- route: navigation mixing mode 3, then the FM radio at step 20"
sim-dspd-client "mode 4099 3" "mode 4096 1 1 20"
show
expect "card0 set AMP = Normal"
expect "/dev/ruv_misc_ctrl ioctl 0x4010745E value 1"

echo "-- volumes: radio stream to 22, navigation to 12"
sim-dspd-client "volume 8192 10 22" "volume 8192 9 12"
show

echo "-- settings: balance +3, equaliser preset 2"
sim-dspd-client "setting 12291 3" "setting 12293 2"
show

echo "-- a client that applies what the board holds once a second: nothing reaches the chip"
held() { sim-dspd-client "volume 8192 10 22" "setting 12288 3" "setting 12290 -2" "setting 12291 3" > /dev/null; }
held
show
quiet=$(wc -l < "$board")
if bench_steady; then
  bench_steady_begin "$HU_BENCH_LOGS/dspd.log"
  sleep "$(bench_steady_s)"
  bench_steady_end "a route playing, no client (the probe reads the chip once a second)"
  bench_steady_begin "$HU_BENCH_LOGS/dspd.log"
  end=$((SECONDS + $(bench_steady_s)))
  while [ $SECONDS -lt $end ]; do held; sleep 1; done
  bench_steady_end "told the volume, bass, treble and balance it holds once a second"
else
  for _ in 1 2 3; do held; done
fi
sent=$(( $(wc -l < "$board") - quiet ))
echo "  board: $sent lines since"
shown=$(wc -l < "$board")
# The probe's read of the chip about once a second is all there is.
if grep -v " R " <(tail -n "$sent" "$board") | grep -q .; then
  echo "unchanged settings reached the board:"; tail -n "$sent" "$board" | grep -v " R " | head; exit 1
fi

echo "-- mute and unmute of the six outputs, as the DAB daemon sends them"
sim-dspd-client "mode 4103 33 0 0"
show
expect "1C W F4 40 9C 00 00 00 00 00 00 00 00 00 00 00 00"
sim-dspd-client "mode 4103 32 0 0"
show

echo "-- bad input is answered"
sim-dspd-client "mode 4200 1" "volume" | tee "$HU_ROOT/data/dspd-replies.txt"
grep -q "500 1 Unknown operation" "$HU_ROOT/data/dspd-replies.txt"
grep -q "100 2 Missing argument" "$HU_ROOT/data/dspd-replies.txt"

echo "-- route with volume -2: amplifier off"
sim-dspd-client "mode 4096 1 1 -2"
show
expect "card0 set PRE_AMP = Mute"
echo "dspd: board opened, route, volumes, settings and mutes reached the simulated board"
