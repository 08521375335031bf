# Projection video: a clip made with ffmpeg is decoded through the platform
# video player (the media codec stand-in) onto a stand-in window, frame by
# frame; prints the pictures the window got and the frame rate.
set -e
clip="$HU_ROOT/tmp/projection-video.h264"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=800x480:r=60 \
  -frames:v 180 -c:v libx264 -profile:v baseline -bf 0 -g 30 -x264-params slices=1 \
  -f h264 "$clip" </dev/null
projvideo-demo "$clip" 800 480
