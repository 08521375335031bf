#!/usr/bin/env bash
# The NAND flash core as the device runs it: 32-bit (-m32) build of the core,
# the kernel-services layer and the NAND simulator with GoogleTest built from
# Debian's source, tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (the power-cut fuzz included: fixed seeds, at most 150 cuts per case and
# NAND_FUZZ_SECONDS in total, so every CI run is the same run), the check that
# the core needs nothing but kernel services, and the 32-bit bench program
# (built without sanitizers, run in its quick form).
#   NAND_FUZZ_SECONDS=1800 NAND_FUZZ_MAX_CUTS=1000000 NAND_FUZZ_SEED=random \
#     tools/test.d/nand32.sh                 a long fuzz run from a new seed
#   NAND_FUZZ_SEED=N tools/test.d/nand32.sh   repeat a printed seed
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/headunit-ccache}"
jobs="${HU_JOBS:-$(nproc)}"
m32=(-DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32)
build=build/nand32
cmake -S kernel/nand -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNAND_SANITIZE=ON "${m32[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
bench=build/nand32-bench
cmake -S kernel/nand -B "$bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNAND_SANITIZE=OFF "${m32[@]}" >/dev/null
cmake --build "$bench" -j "$jobs" --target nand_bench
"$bench/bin/nand_bench" --quick > "$bench/nand_bench.log"
echo "nand32: bench ran, results in $bench/nand_bench.log"
