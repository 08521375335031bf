#!/usr/bin/env bash
# The VPU library as the device runs it: 32-bit (-m32) build of the library,
# the kernel-services layer and the register-level simulator with GoogleTest
# built from Debian's source, tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (the record and handle layouts checked at
# compile time), the check that the library needs nothing but kernel
# services, and the demo.  Where the kernel cannot run i386 programs,
# everything 32-bit runs through qemu-i386 with UndefinedBehaviorSanitizer
# only (lib/m32.sh; HU_EMULATE_32=1 forces that path).
#   HU_EMULATE_32=1 tools/test.d/vpu32.sh   only the emulated path
#   HU_VPU32_EMULATED_TOO=0                 only the native path
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
source tools/test.d/lib/m32.sh
m32_probe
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
cmake -S kernel/vpu -B "$build" -G Ninja "${HU_DEBUG_CMAKE[@]}" -DKCORE_SANITIZE=ON \
  -DKCORE_SANITIZERS="$M32_SANITIZERS" "${M32_CMAKE[@]}" "${slow[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$build" && ctest --output-on-failure -j "$jobs")
# Where native works, the emulated path runs too, so the path of machines
# without i386 support is exercised on every machine.
if [ "$M32_MODE" = native ] && [ "${HU_VPU32_EMULATED_TOO:-1}" = 1 ]; then
  HU_EMULATE_32=1 bash "$0"
fi
