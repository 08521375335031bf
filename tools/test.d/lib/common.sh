# Sourced by tools/test, tools/run and the steps in tools/test.d/: the
# checkout as working folder, the machine's cores, the shared compiler cache
# and the debug information the test builds carry.
#   HU_JOBS    build and test jobs (default: every core)
#   CCACHE_DIR the compiler cache (default: ~/.cache/headunit-ccache)
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."
jobs="${HU_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/headunit-ccache}"
# Line tables are all a sanitizer report needs; full debug information
# costs compile time.
HU_DEBUG_CMAKE=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
# The bench's tree (build/run: tools/run, tools/warnings relwithdebinfo):
# gcc, RelWithDebInfo with line tables only, as the test trees (a
# backtrace's lines; full debug information costs about a tenth of the
# compile time), warnings as errors, no tests or benchmarks by default.
HU_RUN_CMAKE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DHU_BUILD_TESTS=OFF -DHU_BUILD_BENCH=OFF -DHU_WERROR=ON)
# The sanitizer trees (build/asan, build/tsan) are built with clang: it
# compiles this code in about 60 % of gcc's time, shares one precompiled
# header among the test programs and adds its own checks (a call through a
# pointer of the wrong function type, for one).
HU_SAN_CMAKE=("${HU_DEBUG_CMAKE[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# The AddressSanitizer tree (build/asan) of tools/test, which the steps on it
# share: the fuzz targets are built there too (HU_FUZZ), and of the
# benchmarks only those a step runs, each built by its step.
HU_ASAN_CMAKE=("${HU_SAN_CMAKE[@]}" -DHU_SANITIZE=ON -DHU_WERROR=ON -DHU_FUZZ=ON -DHU_BUILD_BENCH=OFF)
