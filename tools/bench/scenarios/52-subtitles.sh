# The subtitle engine under a player: SubRip, SubViewer, SAMI (two language
# classes and a small nameless one) and SSA files (the SubRip one with a
# broken cue) lie beside movies under the bench root; a small
# player opens each, prints every frame (slot, times, lines, text) and the
# engine's error lines, seeks, and closes.
set -e
movies="$HU_ROOT/sdcard/movies"
out="$HU_ROOT/tmp"
mkdir -p "$movies" "$out"
printf '1\r\n00:00:01,000 --> 00:00:04,500\r\nHello\r\nWorld\r\n\r\n2\r\n00:00:05,000 --> 00:00\r\nA <i>broken</i> time line &amp; markup\r\n\r\n3\r\n00:00:08,000 --> 00:00:09,500\r\n<font color=red>Last</font> cue<br>two lines\r\n\r\n' \
  >"$movies/film.srt"
printf '[INFORMATION]\r\n[TITLE]Bench\r\n[END INFORMATION]\r\n[SUBTITLE]\r\n[DELAY]250\r\n00:00:01.50,00:00:03.00\r\nHello[br]World\r\n\r\n1:00:00.00,00:00:04.00\r\nskipped\r\n\r\n00:00:05.00,00:00:06.00\r\nShown\r\n\r\n' \
  >"$movies/show.sub"
printf '<SAMI>\r\n<BODY>\r\n<SYNC Start=1000><P Class=KRCC>\xec\x95\x88\xeb\x85\x95<br>\xed\x95\x98\xec\x84\xb8\xec\x9a\x94\r\n<SYNC Start=1200><P Class=JPCC>\xe5\xad\x97\xe5\xb9\x95<br>\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88\r\n<SYNC Start=3000><P Class=KRCC>&nbsp;\r\n<SYNC Start=3100><P>nameless\r\n<SYNC Start=4000><P Class=JPCC><font color=red>\xe7\xb5\x82</font>\r\n</BODY>\r\n</SAMI>\r\n' \
  >"$movies/talk.smi"
printf '[Script Info]\r\nTitle: Bench\r\nScriptType: v4.00\r\n\r\n[v4 Styles]\r\nStyle: Default,Arial,20,16777215,0,0,0,-1,0,1,2,0,2,10,10,10,0,0\r\n\r\n[Events]\r\nDialogue: Marked=0,0:00:05.00,0:00:06.00,Default,,0000,0000,0000,,{\\c&H00FF00&}Third\r\nDialogue: Marked=0,0:00:01.00,0:00:02.50,Default,,0000,0000,0000,,{\\b1}First\\Nline two\r\nDialogue: Marked=0,0:00:03.00,0:00:04.00,Default,,0000,0000,0000,,Second\r\n' \
  >"$movies/anime.ssa"

for movie in /sdcard/movies/film.avi /sdcard/movies/show.mkv /sdcard/movies/talk.avi /sdcard/movies/anime.avi; do
  subtitle-demo "$movie" >"$out/subtitle-demo.out" 2>"$out/subtitle-demo.err"
  sed 's/^/[subtitle-demo] /' "$out/subtitle-demo.out"
  grep -E 'E/QVR_SUBTITLE_(PARSER|HANDLER)' "$out/subtitle-demo.err" | grep -v 'End of Caption File' |
    sed 's/^.*E\//[subtitle-demo] error: /' || true
  grep -qE "^[2-5] frames" "$out/subtitle-demo.out"
done
subtitle-demo /sdcard/movies/film.avi 7000 2>/dev/null | sed 's/^/[subtitle-demo seek] /'
subtitle-demo /sdcard/movies/anime.avi 2000 2>/dev/null | sed 's/^/[subtitle-demo seek] /'
subtitle-demo /sdcard/movies/none.avi 2>/dev/null | sed 's/^/[subtitle-demo] /' || true
# Display step: the SAMI captions drawn on the caption plane of the fake
# "/dev/ccfb" of an LCD set-up, one PNG per frame.
mkdir -p "$HU_ROOT/system/fonts" "$HU_ROOT/data/caption"
cp /usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf "$HU_ROOT/system/fonts/"
bench_setprop ro.board.platform qvr67xx
bench_setprop persist.sys.output_mode 0
caption-demo /sdcard/movies/talk.avi /data/caption 2>"$out/caption-demo.err" | sed 's/^/[caption-demo] /'
ls "$HU_ROOT/data/caption"/ccfb-*.png >/dev/null
echo "subtitles: SubRip, SubViewer, SAMI and SSA files found beside their movies, indexed, read frame by frame, sought and closed; captions drawn on the caption plane"
# Opening an SSA script as it grows (the engine's benchmark): per event of
# one written latest first, and per style of one with many styles, at 1,000
# and 100,000.
figures=$(bench_figures subtitle_bench 'BM_Ssa' per_)
echo "$figures"
f() { bench_figure "$figures" "$1"; }
events="$(f BM_SsaReversedEvents/1000)/$(f BM_SsaReversedEvents/100000)"
styles="$(f BM_SsaManyStyles/1000)/$(f BM_SsaManyStyles/100000)"
echo "subtitles: four formats read, sought and drawn; SSA open $events an event (latest first), $styles a style at 1k/100k"
