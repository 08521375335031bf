#!/usr/bin/env bash
# Fuzz smoke run of the accessory value-tree decoder: builds the libFuzzer
# target with clang (own build directory) and runs a fixed number of inputs
# from the checked-in seed corpus. A crash, leak or sanitizer report fails.
# A longer run is described at the top of accessory/client/fuzz/serialize_fuzz.cpp.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -Wall -Wextra -Wno-format-zero-length \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iaccessory/client/common/include -Iplatform/android/include \
  accessory/client/fuzz/serialize_fuzz.cpp accessory/client/common/serialize.cpp \
  platform/android/src/log.cpp \
  -o "$out/appledev_serialize_fuzz"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/appledev_serialize_fuzz" -runs=500000 -max_len=4096 -seed=1 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" accessory/client/fuzz/corpus

# The same for daemon replies through the client library's decoders and caches.
clang++ -std=c++20 -g -O1 -Wall -Wextra -Wno-format-zero-length \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iaccessory/client/include -Iaccessory/client/src -Iaccessory/client/common/include \
  -Iplatform/android/include -Iplatform/dev/include \
  accessory/client/fuzz/reply_fuzz.cpp accessory/client/src/*.cpp accessory/client/common/*.cpp \
  platform/android/src/log.cpp platform/android/src/pathroot.cpp \
  platform/android/src/properties.cpp platform/android/src/sockets.cpp \
  platform/android/src/clock.cpp platform/android/src/misc.cpp platform/android/src/strings.cpp \
  platform/dev/src/devfile.cpp -ldl -lpthread \
  -o "$out/appledev_reply_fuzz"
mkdir -p "$out/reply_corpus"
HU_LOG_QUIET=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/appledev_reply_fuzz" -runs=200000 -max_len=4096 -seed=1 -timeout=10 -close_fd_mask=1 \
  -artifact_prefix="$out/" "$out/reply_corpus" accessory/client/fuzz/reply_corpus
