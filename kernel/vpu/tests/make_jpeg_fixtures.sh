#!/bin/sh
# JPEG fixtures of the VPU tests: pictures made with cjpeg and the
# coefficients libjpeg reads from them.  make_jpeg_fixtures.sh TOOL OUTDIR
set -eu
tool=$1
out=$2
mkdir -p "$out"
"$tool" ppm 48 32 "$out/src.ppm"
"$tool" pgm 48 32 "$out/src.pgm"
cj() { name=$1; src=$2; shift 2; cjpeg -quality 50 "$@" -outfile "$out/$name.jpg" "$src"; }
cj 420 "$out/src.ppm" -sample 2x2
cj 422 "$out/src.ppm" -sample 2x1
cj 440 "$out/src.ppm" -sample 1x2
cj 444 "$out/src.ppm" -sample 1x1
cj gray "$out/src.pgm"
cj restart "$out/src.ppm" -restart 1 -sample 2x2
cj optimize "$out/src.ppm" -optimize -sample 2x2
cj progressive "$out/src.ppm" -progressive
for n in 420 422 440 444 gray restart optimize; do
  "$tool" coefs "$out/$n.jpg" "$out/$n.coef"
done
touch "$out/done"
