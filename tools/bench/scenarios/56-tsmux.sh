# The transport-stream muxer: a small program muxes H.264 and AAC made by
# ffmpeg into a recording under the bench root (first second), then appends
# the second second to it; ffprobe shows the streams and the whole duration.
set -e
dir="$HU_ROOT/data/tsmux"
mkdir -p "$dir"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=s=320x240:r=25:d=2 -pix_fmt yuv420p \
  -c:v libx264 -profile:v baseline -bf 0 -g 25 -qp 30 -x264-params aud=1 -f h264 "$dir/v.h264"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:r=48000:d=2 -ac 2 -c:a aac -b:a 128k \
  -f adts "$dir/a.aac"
rm -f "$dir/rec.ts"
tsmux-demo "$dir/rec.ts" "$dir/v.h264" "$dir/a.aac" 0 1000 | sed 's/^/[tsmux] /'
tsmux-demo "$dir/rec.ts" "$dir/v.h264" "$dir/a.aac" 1000 2000 append | sed 's/^/[tsmux] /'
ffprobe -v error -show_entries stream=index,codec_name,id:format=duration -of compact "$dir/rec.ts" |
  sed 's/^/[ffprobe] /'
complaints="$(ffmpeg -nostdin -v warning -i "$dir/rec.ts" -f null - 2>&1 || true)"
if [ -n "$complaints" ]; then
  echo "$complaints" | sed 's/^/[ffmpeg] /'
  exit 1
fi
echo "tsmux: H.264 and AAC muxed into a recording, appended to it, read back whole"
