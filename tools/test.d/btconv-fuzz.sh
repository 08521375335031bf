#!/usr/bin/env bash
# Fuzz smoke run of the Bluetooth message converters: builds the libFuzzer
# target over (class, payload) with clang (own build directory) and runs a
# fixed number of inputs from the checked-in seed corpus. A crash, leak or
# sanitizer report fails. A longer run is described at the top of
# bluetooth/service/tests/conv_b/fuzz/btconv_fuzz.cpp.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/btfuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -Wall -Wextra -Wno-format-zero-length \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Ibluetooth/service/include -Iplatform/btkit/include -Iplatform/android/include \
  bluetooth/service/tests/conv_b/fuzz/btconv_fuzz.cpp \
  bluetooth/service/src/converter_registry.cpp bluetooth/service/src/codec_engine.cpp \
  bluetooth/service/src/primitives.cpp bluetooth/service/src/codecs/*.cpp \
  platform/btkit/src/util.cpp platform/android/src/log.cpp platform/android/src/clock.cpp \
  -o "$out/btconv_fuzz"
# The identification row prints a trace line per message; keep it out of the log.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/btconv_fuzz" -runs=2000000 -max_len=2048 -seed=1 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" bluetooth/service/tests/corpus >/dev/null
