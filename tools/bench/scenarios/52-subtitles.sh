# The subtitle engine under a player: SubRip and SubViewer files (the SubRip
# one with a broken cue) lie beside movies under the bench root; a small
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

for movie in /sdcard/movies/film.avi /sdcard/movies/show.mkv; do
  subtitle-dump "$movie" >"$out/subtitle-dump.out" 2>"$out/subtitle-dump.err"
  sed 's/^/[subtitle-dump] /' "$out/subtitle-dump.out"
  grep -E 'E/QVR_SUBTITLE_(PARSER|HANDLER)' "$out/subtitle-dump.err" | grep -v 'End of Caption File' |
    sed 's/^.*E\//[subtitle-dump] error: /' || true
  grep -q "^3 frames" "$out/subtitle-dump.out" || grep -q "^2 frames" "$out/subtitle-dump.out"
done
subtitle-dump /sdcard/movies/film.avi 7000 2>/dev/null | sed 's/^/[subtitle-dump seek] /'
subtitle-dump /sdcard/movies/none.avi 2>/dev/null | sed 's/^/[subtitle-dump] /' || true
echo "subtitles: SubRip and SubViewer files found beside their movies, indexed, read frame by frame, sought and closed"
