# The platform layer at work: init starts a daemon with a reserved socket,
# the daemon reports through a property and the log, a client talks to it.
set -e
bench_service demo socket=demo/stream/0660 platform-demo serve
bench_setprop ctl.start demo
bench_wait_prop init.svc.demo running
bench_wait_prop demo.ready 1
platform-demo ask "hello bench"
platform-demo ask quit
bench_wait_prop init.svc.demo stopped
echo "demo daemon started by init, served two requests and stopped"
