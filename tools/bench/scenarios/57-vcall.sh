# The video call interface: a small program acting as the video-call
# application records from the simulated camera (H.264, 640x480), plays the
# encoded frames back onto a surface and keeps one still capture as a YUV
# file; ffprobe summarises the recorded stream.
set -e
dir="$HU_ROOT/data/vcall"
mkdir -p "$dir"
vcall-demo "$dir" 30 | sed 's/^/[vcall] /'
ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,profile,width,height,nb_read_frames -of compact "$dir/call.h264" |
  sed 's/^/[ffprobe] /'
(cd "$dir" && stat -c "[still] %n %s bytes" still-640x480.yuv)
echo "vcall: camera recorded, played back and captured"
