#!/usr/bin/env bash
# The NAND flash core as the device runs it: 32-bit (-m32) build of the core,
# the kernel-services layer and the NAND simulator with GoogleTest built from
# Debian's source, tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (the power-cut fuzz included: fixed seeds and a fixed number of cuts per
# case, so every CI run is the same run), the check that the core needs
# nothing but kernel services, and the 32-bit bench and demo programs (built
# without sanitizers, the bench run in its quick form).  Where the kernel
# cannot run i386 programs, everything 32-bit runs through qemu-i386 with
# UndefinedBehaviorSanitizer only and fewer power-cut cuts (lib/m32.sh;
# HU_EMULATE_32=1 forces that path).
# Where native works, the emulated path runs too, beside the native one (its
# output follows the native path's).
#   NAND_FUZZ_SECONDS=1800 NAND_FUZZ_MAX_CUTS=1000000 NAND_FUZZ_SEED=random \
#     tools/test.d/nand32.sh                 a long fuzz run from a new seed
#   NAND_FUZZ_SEED=N tools/test.d/nand32.sh   repeat a printed seed
#   HU_EMULATE_32=1 tools/test.d/nand32.sh     only the emulated path
#   HU_NAND32_EMULATED_TOO=0                   only the native path
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
hu_script_help "$0" "$@"
[ $# -eq 0 ] || hu_script_usage_fail "$0" "unexpected argument '$1'"
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
source "$(dirname "$0")/lib/common.sh"
source tools/test.d/lib/m32.sh
m32_probe
# Where native works, the emulated path runs too, so the path of machines
# without i386 support is exercised on every machine; it starts at once and
# runs beside this one.
emu_pid=""
if [ "$M32_MODE" = native ] && [ "${HU_NAND32_EMULATED_TOO:-1}" = 1 ]; then
  mkdir -p build
  HU_EMULATE_32=1 bash "$self" >build/nand32-emu.log 2>&1 &
  emu_pid=$!
fi
cuts=()
if [ "$M32_MODE" = native ]; then
  build=build/nand32
  echo "nand32: 32-bit tests run native, AddressSanitizer and UndefinedBehaviorSanitizer"
else
  build=build/nand32-emu
  # The emulator runs the power-cut cases several times slower: fewer cuts
  # per case keep the fixed-seed run short.
  cuts=(-DNAND_FUZZ_PAGE_CUTS=40 -DNAND_FUZZ_CHIP_CUTS=3 -DNAND_BOOT_PAGE_CUTS=12 -DNAND_BOOT_CHIP_CUTS=3)
  # The emulated programs take about 250 s each on two idle cores; a loaded
  # machine takes several times that.
  cuts+=(-DHU_TEST_MIN_TIMEOUT=1500)
  echo "nand32: 32-bit tests run emulated (qemu-i386), UBSan only, power-cut fuzz at 40 cuts per case (3 over the chip layer), boot-area cuts at 12 per geometry (3)"
fi
# From here a failure ends this path only: the emulated one beside it is
# waited for and shown either way.
status=0
cmake -S kernel/nand -B "$build" -G Ninja "${HU_DEBUG_CMAKE[@]}" -DKCORE_SANITIZE=ON \
  -DKCORE_SANITIZERS="$M32_SANITIZERS" "${M32_CMAKE[@]}" "${cuts[@]}" >/dev/null || status=$?
[ $status -ne 0 ] || cmake --build "$build" -j "$jobs" || status=$?
if [ $status -eq 0 ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  (cd "$build" && ctest --output-on-failure -j "$jobs") || status=$?
fi
if [ $status -eq 0 ]; then
  bench=$build-bench
  cmake -S kernel/nand -B "$bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKCORE_SANITIZE=OFF \
    "${M32_CMAKE[@]}" >/dev/null || status=$?
  [ $status -ne 0 ] ||
    cmake --build "$bench" -j "$jobs" --target nand_bench nand_chip_bench nand-demo nand-io-demo || status=$?
fi
if [ $status -eq 0 ]; then
  "${M32_RUN[@]}" "$bench/bin/nand_bench" --quick > "$bench/nand_bench.log" &&
    "${M32_RUN[@]}" "$bench/bin/nand_chip_bench" --quick >> "$bench/nand_bench.log" || status=$?
  echo "nand32: bench ran, results in $bench/nand_bench.log"
fi
if [ -n "$emu_pid" ]; then
  wait "$emu_pid" || status=1
  echo "== nand32: the emulated path, beside the native one (build/nand32-emu.log):"
  cat build/nand32-emu.log
fi
exit $status
