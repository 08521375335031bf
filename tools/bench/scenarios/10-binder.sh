# Binder IPC: init starts the service registry and the host of the OS
# layer's service; two clients share a message queue and a shared-memory
# block through it; hu-binderdump then lists the registered services (and,
# where steady states are measured, lists them every 2 s for a window whose
# logs are measured).
set -e
bench_service servicemanager servicemanager
bench_setprop ctl.start servicemanager
bench_wait_prop init.svc.servicemanager running
bench_wait_file /dev/binder
bench_service omra_osal sim-osal-host 8 8
bench_setprop ctl.start omra_osal
bench_wait_prop init.svc.omra_osal running
bench_wait_binder android.omra.osal 5 || exit 1

out="$HU_ROOT/tmp"
# Client A writes into block 7, tells B on queue 42, reads B's answer.
( set -o pipefail
  sim-osal-client 2>"$out/client-a.log" <<'EOF' | tee "$out/client-a.out" | sed -u 's/^/[client A] /'
init 42
init 43
shm 7 4096
shmwrite 7 hello from client A
put 42 greeting is in block 7
get 43
shmread 7
destroy 42
destroy 43
shmdelete 7
EOF
) &
a=$!
# Client B waits for A's message, reads the block, writes its answer.
( set -o pipefail
  sim-osal-client 2>"$out/client-b.log" <<'EOF' | tee "$out/client-b.out" | sed -u 's/^/[client B] /'
init 42
init 43
get 42
shm 7 4096
shmread 7
shmwrite 7 hello back from client B
put 43 answer is in block 7
destroy 42
destroy 43
shmdelete 7
EOF
) &
b=$!
status=0
wait "$a" || status=$?
wait "$b" || status=$?
[ $status = 0 ] || { echo "a client failed"; cat "$out"/client-*.log; exit 1; }
grep -qx "get 42 0x0 22 greeting is in block 7" "$out/client-b.out"
grep -qx "shmread 7 hello from client A" "$out/client-b.out"
grep -qx "get 43 0x0 20 answer is in block 7" "$out/client-a.out"
grep -qx "shmread 7 hello back from client B" "$out/client-a.out"
if grep -v " 0x0\| ok$\|^shmread\|^get 4" "$out"/client-*.out; then
  echo "unexpected answers above"; exit 1
fi
echo "registered services:"
hu-binderdump
hu-binderdump | grep -q android.omra.osal
# Steady state: the registry listed every 2 s, as a status screen does; the
# registry's and the service host's logs are measured meanwhile.
if bench_steady; then
  bench_steady_begin "$HU_BENCH_LOGS/servicemanager.log" "$HU_BENCH_LOGS/omra_osal.log"
  end=$((SECONDS + $(bench_steady_s)))
  while [ $SECONDS -lt $end ]; do hu-binderdump > /dev/null; sleep 2; done
  bench_steady_end "the registry listed every 2 s"
fi
echo "two clients exchanged a message each way and shared block 7 through android.omra.osal"
