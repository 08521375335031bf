#!/usr/bin/env bash
# The allocator's buffer handle keeps the board's 32-bit layout (116 bytes,
# 26 integers) exactly: its header is compiled with -m32 as C11 and C++20 and
# its static assertions do the checking. Skipped where -m32 builds are not
# available.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/test.d/lib/m32.sh
out=build/gralloc-layout
mkdir -p "$out"
src="$out/layout.c"
printf '#include <gralloc_priv.h>\nint main(void) { return 0; }\n' >"$src"
inc=(-Iplatform/soc/include/gralloc -Iplatform/android/include)
if ! m32_probe 2>"$out/probe.log"; then
  cat "$out/probe.log"
  echo "gralloc handle layout: SKIPPED, no 32-bit compiler here"
  exit 0
fi
for bits in 64 32; do
  gcc -std=c11 -Wall -Wextra -Werror -m$bits "${inc[@]}" -c "$src" -o "$out/layout-c$bits.o"
  g++ -std=c++20 -Wall -Wextra -Werror -Wno-pedantic -m$bits "${inc[@]}" -x c++ -c "$src" -o "$out/layout-cxx$bits.o"
done
echo "gralloc handle layout holds: 116 bytes and 26 integers at 32 bits, 27 at 64"
