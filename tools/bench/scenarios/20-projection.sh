# Projection receiver: a scripted phone brings one link up over TCP loopback,
# through version, TLS and service discovery to one video start and frame,
# binds keys and gets a key report, then requests a sensor and gets the value
# the head unit reported before the request. Figure: inbound TLS at 16 KB
# frames beside the cipher alone.
set -e
projlink-demo
# Inbound TLS at 16 KB frames beside the cipher alone (openssl speed), on
# the same cores: one turn of each (about 7 s) shows where the link stands;
# the README's figures are the best of three turns on a release tree
# (tools/projtls-speed). HU_BENCH_TURNS=N takes the best of N here.
built=$(cmake --build "$HU_BENCH_BUILD" --target projreceiver_bench 2>&1) || { printf '%s\n' "$built" >&2; exit 1; }
speed=$(HU_BENCH_TURNS=${HU_BENCH_TURNS:-1} "$HU_BENCH_TOOLS/../projtls-speed" "$HU_BENCH_BUILD")
echo "$speed"
tls=$(sed -n 's/^inbound TLS.*: \(.*\) GB\/s$/\1/p' <<< "$speed")
cipher=$(sed -n 's/^openssl speed.*: \(.*\) GB\/s$/\1/p' <<< "$speed")
ratio=$(sed -n 's/^ratio: //p' <<< "$speed")
echo "projection link up to video, key input and sensor data, closed cleanly; inbound TLS $tls GB/s, the cipher alone $cipher GB/s ($ratio)"
