# The message bus: init starts the fake bus service (it stays up for the
# daemons of later scenarios), nodes join, one asks for the node list, casts
# reach a node, a cast to a missing node ends in a drop request, a close
# ends a node.
set -e
bench_service sim-nbus-service sim-nbus-service
bench_setprop ctl.start sim-nbus-service
bench_wait_prop init.svc.sim-nbus-service running
bench_wait_prop sim.nbus.ready 1
bench_service node-a sim-nbus-node node.bench.a
bench_setprop ctl.start node-a
bench_wait_prop sim.nbus.up.node.bench.a 1
sim-nbus-node node.bench.b --list --once
sim-nbus-cast node.bench.a 14 "205-1"
sim-nbus-cast node.bench.a 1 "hello from the bench"
if sim-nbus-cast node.bench.nobody 1 "anyone?"; then
  echo "cast to a missing node was reported delivered"; exit 1
fi
sim-nbus-cast node.bench.a 3
bench_wait_prop init.svc.node-a stopped
echo "bus service up; nodes joined, listed, cast and closed"
