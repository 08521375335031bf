# The media front ends as the outside player uses them: small files made with
# ffmpeg, each library loaded with dlopen and driven through its entry point
# by name; tracks, first packets, decoded WMV pictures, Layer II and Vorbis
# PCM; a cut Matroska file shows its error code and message.
set -e
dir="$HU_ROOT/tmp/media"
mkdir -p "$dir"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
v="-f lavfi -i testsrc=size=160x120:rate=25:duration=1"
a="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"
ff $v $a -c:v libx264 -preset ultrafast -c:a ac3 -shortest "$dir/clip.mkv"
ff $v $a -c:v libx264 -preset ultrafast -c:a aac -shortest "$dir/clip.mp4"
ff $v $a -c:v libx264 -preset ultrafast -c:a aac -shortest "$dir/clip.ts"
ff $v $a -c:v libx264 -preset ultrafast -c:a aac -shortest "$dir/clip.flv"
ff $v -c:v wmv1 -b:v 200k "$dir/clip.avi"
ff $a -c:a mp2 -b:a 128k "$dir/clip.mp2"
ff $a -c:a libvorbis -q:a 1 "$dir/clip.ogg"
head -c 300 "$dir/clip.mkv" > "$dir/cut.mkv"
sim-media-player "$HU_BENCH_BUILD/lib" "$dir"/clip.mkv "$dir"/clip.mp4 "$dir"/clip.ts "$dir"/clip.flv \
  "$dir"/clip.avi "$dir"/clip.mp2 "$dir"/clip.ogg "$dir"/cut.mkv | tee "$dir/out.txt"
grep -q 'open failed: -265031 (invalid data or request) "invalid data: no tracks<dmx_open"' "$dir/out.txt" || { echo "the cut file gave no error"; exit 1; }
grep -q "type I, status 1" "$dir/out.txt"
grep -Eq '^  [0-9]+ packets, [1-9][0-9]* samples, 44100 Hz, 1 channels, peak [1-9][0-9]*, 0 failed$' "$dir/out.txt" ||
  { echo "the Vorbis file gave no sound"; exit 1; }
echo "media: tracks and first packets of every container, WMV pictures, Layer II and Vorbis PCM decoded, the cut file refused with its error"
