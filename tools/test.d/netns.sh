#!/usr/bin/env bash
# tools/hu-netns, which runs the test programs and the bench that listen on
# fixed ports: the command gets a network of its own with its loopback up
# (or, where the kernel refuses one, the host's network after a line saying
# so, with the machine-wide lock held), keeps its process id and hands back
# its exit status.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HU_NETNS_LOCK="$dir/ports.lock"
host_ns=$(readlink /proc/self/ns/net)
fail() { echo "netns: $*"; exit 1; }

# The process id, the exit status and the namespace.
probe='echo "$$ $(readlink /proc/self/ns/net)"; ip -o link show lo; exit 7'
set +e
tools/hu-netns bash -c "$probe" >"$dir/out" 2>"$dir/err" &
pid=$!
wait $pid
status=$?
set -e
[ $status = 7 ] || fail "exit status $status, not the command's 7 ($(cat "$dir/err"))"
read -r inner_pid inner_ns <"$dir/out"
[ "$inner_pid" = "$pid" ] || fail "the command ran as $inner_pid, not as the started process $pid"
if grep -q 'no network namespace here' "$dir/err"; then
  echo "netns: this kernel refuses network namespaces here: $(cat "$dir/err")"
  [ "$inner_ns" = "$host_ns" ] || fail "fallback ran in another namespace"
else
  [ "$inner_ns" != "$host_ns" ] || fail "the command shared the host's network namespace"
  grep -q 'state UNKNOWN\|,UP' "$dir/out" || fail "loopback not up: $(sed -n 2p "$dir/out")"
  echo "netns: own namespace $inner_ns (host $host_ns), loopback up"
fi

# The fallback: the host's network, said on stderr, the lock held by the
# command (another run waits) and released when it ends.
HU_NETNS=off tools/hu-netns bash -c 'readlink /proc/self/ns/net; exec sleep 60' >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 200); do [ -s "$dir/out" ] && break; sleep 0.05; done
[ "$(cat "$dir/out")" = "$host_ns" ] || fail "HU_NETNS=off did not share the host's network"
grep -q "no network namespace here (HU_NETNS=off)" "$dir/err" || fail "no line about the fallback: $(cat "$dir/err")"
if flock -n "$HU_NETNS_LOCK" true; then fail "the lock was free while the command ran"; fi
kill "$pid"; wait "$pid" 2>/dev/null || true
flock -w 10 "$HU_NETNS_LOCK" true || fail "the lock stayed held after the command ended"
echo "netns: fallback shares the host's network with the lock held"
