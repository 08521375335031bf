#!/bin/sh
# JPEG fixtures of the VPU tests: pictures made with cjpeg (some edited by
# the fixture tool) and what libjpeg reads from them: the coefficients, the
# longest AC code the scan uses and the sampling factors.
#   make_jpeg_fixtures.sh TOOL OUTDIR
set -eu
tool=$1
out=$2
mkdir -p "$out"
"$tool" ppm 48 32 "$out/src.ppm"
"$tool" pgm 48 32 "$out/src.pgm"
"$tool" noise 64 48 "$out/noise.ppm"
"$tool" noiseg 64 48 "$out/noise.pgm"
cj() { name=$1; src=$2; shift 2; cjpeg -quality 50 "$@" -outfile "$out/$name.jpg" "$src"; }
cj 420 "$out/src.ppm" -sample 2x2
cj 422 "$out/src.ppm" -sample 2x1
cj 440 "$out/src.ppm" -sample 1x2
cj 444 "$out/src.ppm" -sample 1x1
cj gray "$out/src.pgm"
cj restart "$out/src.ppm" -restart 1 -sample 2x2
cj optimize "$out/src.ppm" -optimize -sample 2x2
cj progressive "$out/src.ppm" -progressive
# Quality 100 on noise: codes of 16 bits, with the default tables and with
# tables that count as other ones (an extra unused table, ids swapped,
# component and quantisation ids changed).
cj long-gray "$out/noise.pgm" -quality 100
cj long-gray-sampled "$out/noise.pgm" -quality 100 -sample 2x2
cj long-420 "$out/noise.ppm" -quality 100 -sample 2x2
cj long-422 "$out/noise.ppm" -quality 100 -sample 2x1
cj long-440 "$out/noise.ppm" -quality 100 -sample 1x2 -restart 1
cj long-444 "$out/noise.ppm" -quality 100 -sample 1x1
"$tool" edit "$out/long-gray.jpg" "$out/long-gray-dht.jpg" extra-dht
"$tool" edit "$out/long-gray.jpg" "$out/long-gray-swap.jpg" swap-huff
"$tool" edit "$out/long-420.jpg" "$out/long-420-ids.jpg" ids=0,1,2 swap-quant
"$tool" edit "$out/long-422.jpg" "$out/long-422-swap.jpg" swap-huff
"$tool" edit "$out/long-440.jpg" "$out/long-440-swap.jpg" swap-huff ids=82,71,66
"$tool" edit "$out/long-444.jpg" "$out/long-444-remap.jpg" swap-huff swap-quant ids=5,9,2
# Sampling layouts the JPEG unit has no format for.
cj s-2x2-1x2-1x2 "$out/src.ppm" -sample 2x2,1x2,1x2
cj s-1x2-1x2-1x2 "$out/src.ppm" -sample 1x2,1x2,1x2
cj s-2x1-2x1-2x1 "$out/src.ppm" -sample 2x1,2x1,2x1
cj s-2x1-1x1-2x1 "$out/src.ppm" -sample 2x1,1x1,2x1
cj s-1x1-2x2-1x1 "$out/src.ppm" -sample 1x1,2x2,1x1
cj s-4x1-1x1-1x1 "$out/src.ppm" -sample 4x1,1x1,1x1
cj s-1x4-1x1-1x1 "$out/src.ppm" -sample 1x4,1x1,1x1
cj s-4x2-1x1-1x1 "$out/src.ppm" -sample 4x2,1x1,1x1
for f in "$out"/*.jpg; do
  n=${f%.jpg}
  [ "${n##*/}" = progressive ] && continue
  "$tool" coefs "$f" "$n.coef"
  "$tool" codelen "$f" "$n.codelen"
  "$tool" sampling "$f" "$n.sampling"
done
touch "$out/done"
