# The message bus: init starts the fake bus service (it stays up for the
# daemons of later scenarios), nodes join, one asks for the node list (once
# more with 40 names more), casts reach a node, a cast to a missing node ends
# in a drop request, a close ends a node. Figures: the node list's cost, and
# a cast's latency beside the bare socket pattern's.
set -e
bench_service sim-nbus-service sim-nbus-service
bench_setprop ctl.start sim-nbus-service
bench_wait_prop init.svc.sim-nbus-service running
bench_wait_prop sim.nbus.ready 1
bench_service node-a sim-nbus-node node.bench.a
bench_setprop ctl.start node-a
bench_wait_prop sim.nbus.up.node.bench.a 1
sim-nbus-node node.bench.b --list --once
# A long list: 40 names more (16 characters each, 1.5 KB of list) join, the
# list names every one of them, then they leave again.
svc=nodebus.local.service.defaultservice
decl='<?xml version="1.0" encoding="UTF-8"?>'
for i in $(seq -w 1 40); do
  sim-nbus-cast $svc 1 "$decl<nodebus type=\"1\" id=\"0\" node=\"node.bench.l00$i\"/>" >/dev/null
done
all_joined() { [ "$(grep -c '^join node.bench.l00' "$HU_BENCH_LOGS/sim-nbus-service.log")" -ge 40 ]; }
bench_wait_until 10 all_joined || true
sim-nbus-node node.bench.b --list --once > "$HU_ROOT/tmp/long-list.txt"
listed=$(grep -o '<node>node.bench.l00[0-9]*</node>' "$HU_ROOT/tmp/long-list.txt" | wc -l)
echo "long node list: $listed of 40 joined names listed"
[ "$listed" = 40 ]
for i in $(seq -w 1 40); do
  sim-nbus-cast $svc 1 "$decl<nodebus type=\"1\" id=\"1\" node=\"node.bench.l00$i\"/>" >/dev/null
done
sim-nbus-cast node.bench.a 14 "205-1"
sim-nbus-cast node.bench.a 1 "hello from the bench"
if sim-nbus-cast node.bench.nobody 1 "anyone?"; then
  echo "cast to a missing node was reported delivered"; exit 1
fi
sim-nbus-cast node.bench.a 3
bench_wait_prop init.svc.node-a stopped
echo "bus service up; nodes joined, listed, cast and closed"
# A node list's cost as the bus grows (the bus's benchmark, with the
# stand-in service): per node, at 10 and 1,000 nodes.
figures=$(bench_figures msgbus_bench 'BM_NodeList/' per_node)
echo "$figures"
f() { bench_figure "$figures" "$1"; }
small=$(f BM_NodeList/10/min_time:0.100/real_time)
large=$(f BM_NodeList/1000/min_time:0.100/real_time)
# A cast's latency beside the bare socket pattern it uses (a new connection
# per message to a listener thread that accepts, reads and stamps), measured
# side by side in the same run: the limit the machine sets.
lat=$(bench_figures msgbus_bench 'BM_(CastToCallback|BareSocketPattern)Latency' median_us,p99_us 0.2)
echo "$lat"
# A counter over 1,000 comes as "1.7k" (Google Benchmark's own shortening).
us() {
  bench_figure "$lat" "$1" "$2" | awk '{ v = $1; m = 1
    if (v ~ /k$/) { m = 1e3; sub(/k$/, "", v) } else if (v ~ /M$/) { m = 1e6; sub(/M$/, "", v) }
    if (v ~ /^[0-9]+(\.[0-9]*)?$/) printf "%.1f", v * m; else printf "?" }'
}
cast="$(us BM_CastToCallbackLatency/real_time 1)/$(us BM_CastToCallbackLatency/real_time 2)"
bare="$(us BM_BareSocketPatternLatency/real_time 1)/$(us BM_BareSocketPatternLatency/real_time 2)"
echo "bus joined, listed, cast, closed: cast $cast us median/p99, bare pattern $bare us; node list $small/$large a node at 10/1,000"
