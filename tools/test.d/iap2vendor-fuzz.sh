#!/usr/bin/env bash
# Fuzz smoke run of the vendor iAP2 library's control message parser: builds
# the libFuzzer target with clang (own build directory) and runs a fixed
# number of inputs from the checked-in seed corpus. A crash, leak or
# sanitizer report fails. A longer run is described at the top of
# accessory/vendor_iap2/fuzz/packet_fuzz.cpp.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out/iap2vendor_corpus"
src=accessory/vendor_iap2
clang++ -std=c++20 -g -O1 -Wall -Wextra -Wno-format-zero-length \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I$src/include -Iplatform/android/include -Iplatform/binder/include \
  $src/fuzz/packet_fuzz.cpp $src/fuzz/packet_fuzz_one.cpp $src/src/*.cpp \
  $(ls platform/android/src/*.cpp | grep -v hu_init.cpp) platform/binder/src/*.cpp \
  -o "$out/iap2vendor_packet_fuzz"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/iap2vendor_packet_fuzz" -runs=300000 -max_len=4096 -seed=1 -timeout=10 \
  -artifact_prefix="$out/iap2vendor-" "$out/iap2vendor_corpus" $src/fuzz/corpus
