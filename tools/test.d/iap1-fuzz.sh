#!/usr/bin/env bash
# Fuzz smoke run of the iAP1 engine's parsers: builds the libFuzzer target
# with clang (own build directory) and runs a fixed number of inputs from the
# checked-in seed corpus. A crash, leak or sanitizer report fails.
# A longer run is described at the top of accessory/daemon/iap-handler/fuzz/iap1_fuzz.cpp.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out/iap1-corpus"
h=accessory/daemon/iap-handler
clang++ -std=c++20 -g -O1 -Wall -Wextra -Wno-missing-field-initializers \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I$h/include -Iaccessory/daemon/core/include -Iaccessory/client/common/include \
  -Iplatform/android/include -I$h/fuzz \
  $h/fuzz/iap1_fuzz.cpp $h/fuzz/fuzz_one.cpp $h/src/frame.cpp $h/src/handler.cpp \
  $h/src/identify.cpp $h/src/events.cpp \
  accessory/client/common/serialize.cpp accessory/client/common/common.cpp \
  platform/android/src/log.cpp platform/android/src/clock.cpp \
  -lpthread -o "$out/iap1_fuzz"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/iap1_fuzz" -runs=30000 -max_len=2048 -seed=1 -timeout=10 \
  -artifact_prefix="$out/iap1-" "$out/iap1-corpus" $h/fuzz/corpus
