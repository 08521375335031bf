# Sourced by tools/test, tools/run and the steps in tools/test.d/: the
# checkout as working folder, the machine's cores, the shared compiler cache
# and the debug information the test builds carry.
#   HU_JOBS    build and test jobs (default: every core)
#   CCACHE_DIR the compiler cache (default: ~/.cache/headunit-ccache)
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."
jobs="${HU_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/headunit-ccache}"
# Line tables are all a sanitizer report needs; full debug information
# nearly doubles the compile time of the test builds.
HU_DEBUG_CMAKE=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
