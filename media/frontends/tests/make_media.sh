#!/usr/bin/env bash
# Makes the small test media of the demuxer and decoder tests with ffmpeg's
# test sources, and ffprobe's packet lists beside them. Usage: make_media.sh DIR
set -euo pipefail
out="$1"
seeds="$(cd "$(dirname "$0")/../fuzz/seeds" && pwd)"
mkdir -p "$out"
cd "$out"
# On two CPUs: the encoders size their threads, and with them the files they
# write, by the CPUs they may use; the media must not differ by machine.
allowed=()
for part in $(taskset -pc $$ | sed 's/.*: *//; s/,/ /g'); do
  for ((c = ${part%-*}; c <= ${part#*-}; c++)); do allowed+=("$c"); done
done
cpus="${allowed[0]}${allowed[1]:+,${allowed[1]}}"
ff() { taskset -c "$cpus" ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
v="-f lavfi -i testsrc=size=160x120:rate=25:duration=2"
a="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2"
ff $v $a -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 32k -shortest h264_aac.ts
ff $v $a -c:v mpeg4 -g 25 -c:a libmp3lame -b:a 32k -shortest mpeg4_mp3.avi
ff $v -c:v wmv1 -g 25 -b:v 200k wmv1.avi
ff $v -c:v wmv2 -g 25 -b:v 200k wmv2.avi
ff $v $a -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 32k -shortest h264_aac.flv
ff $v $a -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 32k -shortest -movflags +faststart h264_aac.mp4
ff $v $a -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 32k -shortest \
  -movflags frag_keyframe+empty_moov h264_aac_frag.mp4
ff $v $a -f lavfi -i sine=frequency=880:sample_rate=44100:duration=2 -map 0 -map 1 -map 2 \
  -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 32k -shortest two_audio.mp4
printf '1\n00:00:00,500 --> 00:00:01,000\nhello\n\n' > sub.srt
ff $v $a -i sub.srt -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 -c:a ac3 -ar 48000 -b:a 64k \
  -c:s text -metadata title=testclip -metadata artist=tester -t 2 h264_ac3.mkv
# Longer than the core probes at open (reads after the open go to the file).
ff -f lavfi -i testsrc=size=96x64:rate=25:duration=12 -f lavfi -i sine=frequency=440:sample_rate=22050:duration=12 \
  -c:v libx264 -preset ultrafast -b:v 20k -g 25 -c:a aac -b:a 16k -shortest long.mkv
# Written to a pipe: no cues, no duration.
ff $v -c:v libx264 -preset ultrafast -g 25 -f matroska pipe:1 > nocues.mkv
# One lossless noise key frame (about 1.3 MB) far above the packet size limit
# that the file's rate gives, followed by frames that all depend on it.
ff -f lavfi -i 'nullsrc=s=1280x720:r=25:d=0.04,geq=lum=random(1)*255:cb=128:cr=128,loop=loop=4:size=1:start=0' \
  -c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv420p -g 50 still.mkv
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v libx265 -pix_fmt yuv420p -preset ultrafast \
  -x265-params log-level=error hevc.mkv
ff $v -c:v wmv2 -b:v 200k wmv2.mkv
ff $v $a -c:v libvpx -deadline realtime -b:v 100k -c:a libvorbis -q:a 1 -shortest vp8_vorbis.webm
ff -f lavfi -i testsrc=size=160x120:rate=5:duration=20 -f lavfi -i sine=frequency=440:sample_rate=32000:duration=20 \
  -c:v mpeg2video -g 5 -b:v 40k -c:a mp2 -ac 1 -b:a 32k -shortest -f vob mpeg2_mp2.mpg
# More PCM audio (4.6 MB) than a kind may keep waiting while the other is read.
ff -f lavfi -i testsrc=size=96x64:rate=10:duration=24 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=24 \
  -ac 2 -c:v libx264 -preset ultrafast -c:a pcm_s16le -shortest pcm_long.mov
ff $a -c:a aac -b:a 32k audio.m4a
ff -i audio.m4a -c copy -f latm audio.latm
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 2 -c:a mp2 -b:a 128k mpeg1.mp2
ff -f lavfi -i "sine=frequency=440:sample_rate=24000:duration=1" -ac 1 -c:a mp2 -b:a 64k mpeg2.mp2
for ch in 2 4 6; do
  ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -af "aformat=channel_layouts=$([ $ch = 2 ] && echo stereo || ([ $ch = 4 ] && echo quad || echo 5.1))" \
    -c:a libvorbis -q:a 1 "vorbis$ch.ogg"
done
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -af "aformat=channel_layouts=7.1" \
  -c:a libvorbis -q:a 1 vorbis8.ogg
# The same streams a thousand seconds later, for the end of files past 2 GiB.
ff -i h264_aac.ts -map 0 -c copy -output_ts_offset 1000 h264_aac_late.ts
ff -i nocues.mkv -c copy -output_ts_offset 1000 -f matroska pipe:1 > nocues_late.mkv
ff -f lavfi -i testsrc=size=160x120:rate=5:duration=2 -f lavfi -i sine=frequency=440:sample_rate=32000:duration=2 \
  -c:v mpeg2video -g 5 -b:v 40k -c:a mp2 -ac 1 -b:a 32k -shortest -output_ts_offset 1000 -f vob mpeg2_mp2_late.mpg
# Seek files, 4 s each, in the layouts several muxers write: without B
# frames and with them, two programs in one transport stream, H.264 in a
# program stream, an FLV without its sequence end or metadata, an MP4 with an
# edit list starting the video 0.5 s late, a Matroska file whose clusters
# start inside groups of pictures and that has no cues (written to a pipe).
sv="-f lavfi -i testsrc=size=160x120:rate=25:duration=4"
sa="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4"
x264="-c:v libx264 -preset veryfast -g 25"
ff $sv $sa $x264 -bf 0 -c:a aac -b:a 32k -shortest seek_h264_aac.ts
ff $sv $sa $x264 -c:a aac -b:a 32k -shortest seek_bframes.ts
ff $sv $sa -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i sine=frequency=660:sample_rate=48000:duration=4 \
  -map 0 -map 1 -map 2 -map 3 $x264 -bf 0 -c:a aac -b:a 32k -shortest \
  -program title=one:st=0:st=1 -program title=two:st=2:st=3 seek_2prog.ts
ff $sv $sa -c:v mpeg2video -g 12 -bf 0 -b:v 300k -c:a mp2 -b:a 64k -shortest -f vob seek_mpeg2.mpg
ff $sv $sa $x264 -c:a mp2 -b:a 64k -shortest -f mpeg seek_h264.mpg
ff $sv $sa $x264 -bf 0 -c:a aac -b:a 32k -shortest seek_h264_aac.flv
ff $sv $sa $x264 -c:a aac -b:a 32k -shortest -flvflags no_sequence_end+no_metadata seek_noend.flv
ff $sv $sa -c:v mpeg4 -g 25 -c:a libmp3lame -b:a 32k -shortest seek_mpeg4_mp3.avi
ff $sv $sa $x264 -c:a aac -b:a 32k -shortest seek_h264_aac.mp4
ff $sv $x264 seek_v.mp4
ff $sa -c:a aac -b:a 32k seek_a.m4a
ff -itsoffset 0.5 -i seek_v.mp4 -i seek_a.m4a -map 0 -map 1 -c copy seek_editlist.mp4
ff -i seek_h264_aac.mp4 -c copy -movflags frag_keyframe+empty_moov seek_frag.mp4
ff -i seek_h264_aac.mp4 -c copy seek_h264_aac.mkv
ff -i seek_h264_aac.mp4 -c copy -cluster_time_limit 300 -f matroska pipe:1 > seek_split.mkv
# Files whose audio starts before zero or before the first key frame's time,
# read from the start: an MP4 with B frames, two audio streams (AAC whose
# first packet is the encoder's priming at -23 ms, AC-3 from -5.333 ms) and
# a text stream; its streams in a transport stream, Matroska and an FLV;
# Opus in Matroska (its pre-skip at -7 ms); AC-3 before H.264 in a program
# stream; MPEG-4 with B frames and MP3 in AVI.
printf '[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Sans,20\n\n[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.50,0:00:01.50,Default,hello\n' > start.ass
ff -f lavfi -i testsrc2=size=320x240:rate=30000/1001:duration=3 -f lavfi -i sine=frequency=500:sample_rate=44100:duration=3 \
  -f lavfi -i sine=frequency=800:sample_rate=48000:duration=3 -i start.ass -map 0 -map 1 -map 2 -map 3 \
  -c:v libx264 -preset veryfast -x264-params bframes=2:slices=2:keyint=45 -c:a:0 aac -b:a:0 64k -c:a:1 ac3 -b:a:1 96k \
  -c:s mov_text start_two_audio.mp4
ff -i start_two_audio.mp4 -map 0:v -map 0:a -c copy start_two_audio.ts
ff -i start_two_audio.mp4 -map 0:v -map 0:a -c copy start_two_audio.mkv
ff -i start_two_audio.mp4 -map 0:v -map 0:a:0 -c copy start_h264_aac.flv
ff $sv $sa $x264 -c:a libopus -b:a 32k -shortest start_opus.mkv
ff $sv $sa $x264 -c:a ac3 -b:a 64k -shortest -f mpeg start_h264_ac3.mpg
ff $sv $sa -c:v mpeg4 -bf 2 -g 25 -c:a libmp3lame -b:a 32k -shortest start_mpeg4_bf.avi
# Reference decodes.
ff -i vorbis2.ogg -f s16le vorbis2.ogg.s16
ff -c:a mp2 -i mpeg1.mp2 -f s16le mpeg1.mp2.s16
ff -c:a mp2 -i mpeg2.mp2 -f s16le mpeg2.mp2.s16
ff -i wmv1.avi -frames:v 12 -f rawvideo -pix_fmt yuv420p wmv1.yuv
ff -i wmv2.avi -frames:v 12 -f rawvideo -pix_fmt yuv420p wmv2.yuv
for f in pcm_long.mov still.mkv long.mkv nocues.mkv audio.m4a vp8_vorbis.webm h264_aac.ts mpeg4_mp3.avi wmv1.avi wmv2.avi h264_aac.flv h264_aac.mp4 h264_ac3.mkv mpeg2_mp2.mpg \
         start_two_audio.mp4; do
  ffprobe -v error -show_entries packet=stream_index,pts_time,size -of csv=p=0 "$f" > "$f.packets"
done
# Each packet's bytes as an Adler-32 sum (framecrc: stream, dts, pts, duration, size, sum).
for f in h264_aac.mp4 h264_aac_frag.mp4 pcm_long.mov; do
  ff -i "$f" -map 0 -c copy -f framecrc "$f.crc"
done
# Fuzz seeds: the first 16 KiB of each container's files.
mkdir -p corpus
for pair in ts:h264_aac.ts avi:mpeg4_mp3.avi avi:wmv1.avi flv:h264_aac.flv mkv:h264_ac3.mkv mkv:vp8_vorbis.webm \
            mp4:h264_aac.mp4 mp4:h264_aac_frag.mp4 mpg:mpeg2_mp2.mpg latm:audio.latm; do
  c="${pair%%:*}"; f="${pair#*:}"
  mkdir -p "corpus/$c"
  head -c 16384 "$f" > "corpus/$c/$f"
done
# Seeds whose figures do not fit a 32-bit result: an FLV whose last tag is
# stamped before its first, and a one-frame AVI whose stream header claims
# 0xFFFFFFFF frames (its length field, 40 bytes into the "strh" chunk).
printf '\x46\x4c\x56\x01\x04\x00\x00\x00\x09\x00\x00\x00\x00\x08\x00\x00\x02\x00\x13\x88\x00\x00\x00\x00\x2f\x00'\
'\x00\x00\x00\x0d\x08\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x2f\x00\x00\x00\x00\x0d' > corpus/flv/stamped-back.flv
ff -f lavfi -i testsrc=size=48x32:rate=10 -frames:v 1 -c:v wmv1 corpus/avi/frames-ffffffff.avi
strh=$(grep -obUa strh corpus/avi/frames-ffffffff.avi | head -1 | cut -d: -f1)
printf '\xff\xff\xff\xff' | dd of=corpus/avi/frames-ffffffff.avi bs=1 seek=$((strh + 40)) conv=notrunc status=none
# A Matroska duration that is no number of milliseconds (1e300 in its eight-byte float).
cp corpus/mkv/h264_ac3.mkv corpus/mkv/duration-1e300.mkv
dur=$(LC_ALL=C grep -obUaP '\x44\x89\x88' corpus/mkv/duration-1e300.mkv | head -1 | cut -d: -f1)
printf '\x7e\x37\xe4\x3c\x88\x00\x75\x9c' | dd of=corpus/mkv/duration-1e300.mkv bs=1 seek=$((dur + 3)) conv=notrunc status=none
# WebM audio sampling frequencies no stream has: huge (1e300), NaN and
# negative (-44100), in place of the eight-byte float 44100.
rate=$(LC_ALL=C grep -obUaP '\xb5\x88\x40\xe5\x88\x80\x00\x00\x00\x00' corpus/mkv/vp8_vorbis.webm | head -1 | cut -d: -f1)
test -n "$rate"
for seed in rate-1e300:'\x7e\x37\xe4\x3c\x88\x00\x75\x9c' rate-nan:'\x7f\xf8\x00\x00\x00\x00\x00\x00' \
            rate-negative:'\xc0\xe5\x88\x80\x00\x00\x00\x00'; do
  cp corpus/mkv/vp8_vorbis.webm "corpus/mkv/${seed%%:*}.webm"
  printf "${seed#*:}" | dd of="corpus/mkv/${seed%%:*}.webm" bs=1 seek=$((rate + 2)) conv=notrunc status=none
done
# Inputs that once failed, kept as seeds (a program stream whose stream
# appears only after a seek, say).
for d in "$seeds"/*/; do
  c="$(basename "$d")"
  mkdir -p "corpus/$c"
  cp "$d"* "corpus/$c/"
done
touch stamp
