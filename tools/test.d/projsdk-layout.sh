#!/usr/bin/env bash
# The projection API records keep their sizes and offsets whatever the word
# size and language: the session layer's public headers are compiled as C11
# and as C++20, for 64 and 32 bits; their static assertions do the checking.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/projsdk-layout
mkdir -p "$out"
src="$out/layout.c"
printf '#include <aap/aap_hu_attributes.h>\n#include <aap/aap_util.h>\n#include <aap/aap_api.h>\nint main(void) { return 0; }\n' >"$src"
inc=(-Iprojection/sdk/include)
for bits in 64 32; do
  gcc -std=c11 -Wall -Wextra -Werror -m$bits "${inc[@]}" -c "$src" -o "$out/layout-c$bits.o"
  g++ -std=c++20 -Wall -Wextra -Werror -m$bits "${inc[@]}" -x c++ -c "$src" -o "$out/layout-cxx$bits.o"
done
echo "projection API record layouts hold in C and C++, 64 and 32 bits"
