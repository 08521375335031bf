#!/usr/bin/env bash
# The VPU library as the device runs it: 32-bit (-m32) build of the library,
# the kernel-services layer and the register-level simulator with GoogleTest
# built from Debian's source, tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (the record and handle layouts checked at
# compile time), the check that the library needs nothing but kernel
# services, and the demo.  Where the kernel cannot run i386 programs,
# everything 32-bit runs through qemu-i386 with UndefinedBehaviorSanitizer
# only (lib/m32.sh; HU_EMULATE_32=1 forces that path). Where native works,
# the emulated path runs too, beside the native one (its output follows the
# native path's).
#   HU_EMULATE_32=1 tools/test.d/vpu32.sh   only the emulated path
#   HU_VPU32_EMULATED_TOO=0                 only the native path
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
if [ "$M32_MODE" = native ] && [ "${HU_VPU32_EMULATED_TOO:-1}" = 1 ]; then
  mkdir -p build
  HU_EMULATE_32=1 bash "$self" >build/vpu32-emu.log 2>&1 &
  emu_pid=$!
fi
slow=()
if [ "$M32_MODE" = native ]; then
  build=build/vpu32
  echo "vpu32: 32-bit tests run native, AddressSanitizer and UndefinedBehaviorSanitizer"
else
  build=build/vpu32-emu
  # Emulated programs run several times slower; on a loaded machine more so.
  slow=(-DHU_TEST_MIN_TIMEOUT=1500)
  echo "vpu32: 32-bit tests run emulated (qemu-i386), UBSan only"
fi
# From here a failure ends this path only: the emulated one beside it is
# waited for and shown either way.
status=0
cmake -S kernel/vpu -B "$build" -G Ninja "${HU_DEBUG_CMAKE[@]}" -DKCORE_SANITIZE=ON \
  -DKCORE_SANITIZERS="$M32_SANITIZERS" "${M32_CMAKE[@]}" "${slow[@]}" >/dev/null || status=$?
[ $status -ne 0 ] || cmake --build "$build" -j "$jobs" || status=$?
if [ $status -eq 0 ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  (cd "$build" && ctest --output-on-failure -j "$jobs") || status=$?
fi
if [ -n "$emu_pid" ]; then
  wait "$emu_pid" || status=1
  echo "== vpu32: the emulated path, beside the native one (build/vpu32-emu.log):"
  cat build/vpu32-emu.log
fi
exit $status
