# Wi-Fi Display source: init starts wfdsourced with its simulated devices
# preloaded (clock control, display DMA); the scripted sink negotiates on
# port 7236, plays while capturing the RTP stream, asks for a key frame,
# pauses, plays and tears down; a client sends a tone in 10 ms frames
# through the binder service meanwhile. ffprobe summarises the capture; the
# sink measures how far ahead of their time stamps the frames arrived (the
# decoding lead) and how far the audio fell behind (the backlog); the
# source's resident memory is read after the teardown. Where steady states
# are measured, a second session streams for a window in which the source's
# log is measured.
set -e
dir="$HU_ROOT/data/wfd"
mkdir -p "$dir"
devlog="$dir/devices.log"
calls="$dir/pipeline-calls.log"
: > "$devlog"
: > "$calls"
bench_up servicemanager servicemanager
bench_wait_file /dev/binder

# The real pipeline when this build has it, else the recording double.
program=wfdsourced
real=1
# (grep reads ldd's whole output: one that quits at the first match may end
# ldd by SIGPIPE, which the pipeline's status would take for "not linked".)
if ! ldd "$HU_BENCH_BUILD/bin/wfdsourced" 2>/dev/null | grep libwfdsrcctl >/dev/null; then
  program=sim-wfdsourced
  real=0
  echo "NOTE: the capture pipeline (libwfdsrcctl) is not in this build: wfdsourced runs on the"
  echo "NOTE: recording double of its calls, so no stream reaches the sink (calls listed below)"
fi
# RTSP 7236 and RTP 2000, as on the device.
bench_fixed_ports wfdsourced
bench_service wfdsourced env LD_PRELOAD="$HU_BENCH_BUILD/lib/libhusimwfd_auto.so" \
  HU_SIM_WFD_LOG="$devlog" WFD_SOURCE_DOUBLE_LOG="$calls" "$program"
bench_setprop ctl.start wfdsourced
bench_wait_prop init.svc.wfdsourced running
bench_wait_binder qvr.wfd.source 5 || exit 1
# The source of this root (other benches may run the same program) and its
# threads before any session.
src=""
for p in $(pgrep -x "$program"); do
  if tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF "HU_ROOT=$HU_ROOT"; then src=$p; fi
done
[ -n "$src" ] || { echo "no $program process of this root"; exit 1; }
idle=$(ls "/proc/$src/task" | wc -l)

capture="$dir/capture.ts"
sinklog="$dir/sink.log"
( sim-wfd-sink --seconds 4 --capture "$capture" 2>&1 | tee "$sinklog" | sed -u 's/^/[sink] /' ) &
sink=$!
# The tone goes out once the session plays.
bench_wait_prop qvr.wifi.display.command play 20
sim-wfd-tone 2 1000 10 2>&1 | sed 's/^/[client] /'
wait "$sink"
bench_wait_prop qvr.wifi.display.command disconnect_ok
echo "devices:"
sed 's/^/  /' "$devlog"
# The teardown has ended when the session's threads are gone.
for _ in $(seq 200); do
  [ "$(ls "/proc/$src/task" | wc -l)" -le "$idle" ] && break
  sleep 0.05
done
rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$src/status")
echo "source RSS after the teardown: $rss kB ($(ls "/proc/$src/task" | wc -l) threads, $idle before the session)"
# Steady state (where steady states are measured): a second session streams
# a while, the client's tone going out meanwhile; the source's log is
# measured in a window of it.
if bench_steady; then
  steady=$(bench_steady_s)
  # The source listens again once the last session's connection is closed:
  # its last line says it waits for a connection.
  for _ in $(seq 200); do
    tail -n 1 "$HU_BENCH_LOGS/wfdsourced.log" | grep -q "Wait TCP(accept) connection" && break
    sleep 0.05
  done
  # The window begins once the first keep-alive (15 s in) was answered, the
  # session's first lines written; the sink would ask for a key frame, pause
  # and play half way through its seconds, after the window, but it and the
  # tone are told to leave (SIGTERM) as the window ends: the sink tears the
  # session down at once.
  played() { grep -c "M7 response send end" "$HU_BENCH_LOGS/wfdsourced.log"; }
  kept() { grep -c "Recieve keep-alive check M16" "$HU_BENCH_LOGS/wfdsourced.log" || true; }
  before=$(played)
  kept_before=$(kept)
  sim-wfd-sink --seconds $((2 * (steady + 25))) > "$dir/sink2.log" 2>&1 &
  sink=$!
  for _ in $(seq 400); do [ "$(played)" -gt "$before" ] && break; sleep 0.05; done
  [ "$(played)" -gt "$before" ] || { cat "$dir/sink2.log"; echo "the second session did not play"; exit 1; }
  sim-wfd-tone $((2 * (steady + 25))) 1000 10 > /dev/null 2>&1 &
  tone=$!
  for _ in $(seq 500); do [ "$(kept)" -gt "$kept_before" ] && break; sleep 0.05; done
  [ "$(kept)" -gt "$kept_before" ] || { cat "$dir/sink2.log"; echo "the sink's keep-alive was not answered"; exit 1; }
  sleep 2
  bench_steady_begin "$HU_BENCH_LOGS/wfdsourced.log"
  sleep "$steady"
  bench_steady_end "streaming to a sink, a client's tone in 10 ms frames"
  kill -TERM "$tone" "$sink"
  wait "$tone" || true
  wait "$sink" || { cat "$dir/sink2.log"; echo "the second session did not end cleanly"; exit 1; }
  bench_wait_prop qvr.wifi.display.command disconnect_ok
fi
if [ $real = 1 ]; then
  ffprobe -v error -show_entries stream=index,codec_name,width,height,sample_rate:format=duration \
    -of compact "$capture" | sed 's/^/[ffprobe] /'
  ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$capture" | grep -x h264 >/dev/null
  ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$capture" | grep -x aac >/dev/null
  # "video 98 ms least, 100 ms median (...); audio 70 ms least, ..."
  lead=$(sed -n 's/^sink> decoding lead: //p' "$sinklog")
  [ -n "$lead" ] || { echo "the sink measured no decoding lead"; exit 1; }
  vlead=$(echo "$lead" | sed -n 's/^video \(-\?[0-9]*\) ms least, \(-\?[0-9]*\) ms median.*/\1\/\2/p')
  alead=$(echo "$lead" | sed -n 's/.*audio \(-\?[0-9]*\) ms least, \(-\?[0-9]*\) ms median.*/\1\/\2/p')
  # "audio backlog: 3 ms at the end, 12 ms most"
  backlog=$(sed -n 's/^sink> audio backlog: \(-\?[0-9]*\) ms at the end, \(-\?[0-9]*\) ms most$/\1\/\2/p' "$sinklog")
  [ -n "$backlog" ] || { echo "the sink measured no audio backlog"; exit 1; }
  echo "wfd: negotiated, streamed H.264 and AAC to the sink, paused, resumed and tore down;" \
    "decoding lead least/median: video $vlead ms, audio $alead ms;" \
    "audio backlog end/most $backlog ms (10 ms frames); source RSS after teardown $rss kB"
else
  echo "pipeline calls:"
  grep -v "^WriteAudioFrame" "$calls" | sed 's/^/  /'
  echo "  WriteAudioFrame x $(grep -c "^WriteAudioFrame" "$calls")"
  grep -q "^Init " "$calls"
  grep -q "^WriteAudioFrame 1920 " "$calls"
  echo "wfd: negotiated, played, paused, resumed and tore down (pipeline double; no stream to probe);" \
    "source RSS after teardown $rss kB"
fi
