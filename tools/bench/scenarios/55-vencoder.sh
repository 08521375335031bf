# Video encoders: a small transcoder stand-in loads libvencdirect with dlopen,
# encodes three seconds of a moving 1280 x 720 pattern on the simulated VPU
# encoder driver (header first, one key-frame request) and writes the H.264
# stream under the bench root; ffprobe shows what it holds.
set -e
dir="$HU_ROOT/data/venc"
mkdir -p "$dir"
venc-demo "$dir/wfd.h264" 3 | sed 's/^/[venc] /'
ffprobe -v error -count_frames -show_entries stream=codec_name,profile,width,height,nb_read_frames \
  -of compact "$dir/wfd.h264" | sed 's/^/[ffprobe] /'
keys="$(ffprobe -v error -show_entries frame=key_frame -of csv=p=0 "$dir/wfd.h264" | grep -c '^1' || true)"
echo "[ffprobe] key frames: $keys"
complaints="$(ffmpeg -nostdin -v warning -i "$dir/wfd.h264" -f null - 2>&1 || true)"
if [ -n "$complaints" ]; then
  echo "$complaints" | sed 's/^/[ffmpeg] /'
  exit 1
fi
echo "vencoder: libvencdirect loaded by name, H.264 stream written and read back"
