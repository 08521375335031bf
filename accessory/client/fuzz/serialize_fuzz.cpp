// libFuzzer target for the value-tree decoder: decode; when a tree comes back,
// encode it, decode that again and compare; copy it; dump it to a null sink.
//
// Longer run (from the checkout, after tools/test.d/fuzz.sh built it):
//   build/fuzz/bin/appledev_serialize_fuzz -max_total_time=600 -max_len=4096
//       SCRATCH_DIR accessory/client/fuzz/corpus
// Copy any crash-* file it writes into accessory/client/fuzz/corpus/ once fixed.
#include <appledev/serialize.h>
#include <hu/logcapture.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  serialize_value* v = unserialize(data, static_cast<uint32_t>(size));
  if (!v) return 0;
  uint32_t n = 0;
  void* enc = serialize(v, &n);
  if (n != serialize_pack_calc(v)) abort();
  serialize_value* again = unserialize(enc, n);
  if (!again) abort();
  uint32_t n2 = 0;
  void* enc2 = serialize(again, &n2);
  if (n2 != n || memcmp(enc, enc2, n) != 0) abort();
  serialize_value* copy = serialize_dup(v);
  if (!copy) abort();
  serialize_print(copy);
  serialize_print_depth2(copy, 0);
  free(enc);
  free(enc2);
  serialize_free(copy);
  serialize_free(again);
  serialize_free(v);
  return 0;
}
