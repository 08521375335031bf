// Fuzz target over (class, payload) for every registered converter table:
// input is a 2-byte little-endian class, then the payload. A payload that
// decodes is sized, serialized (never more bytes than the size result) and
// freed.
//
// The smoke run in CI is tools/test.d/fuzz.sh. A longer local run:
//   build/fuzz/bin/btconv_fuzz -max_total_time=600 SCRATCH_DIR bluetooth/service/tests/corpus
// The same function runs under the normal compiler in btconv_b_tests'
// corpus replay.
#include <btservice/converter.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ConverterRegistryGet()) RegisterInterfaceConverters();
  if (size < 2) return 0;
  uint16_t cls = (uint16_t)(data[0] | data[1] << 8);
  // An exact-size copy, so that a read past the payload is caught.
  size_t n = size - 2;
  auto* payload = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (n) memcpy(payload, data + 2, n);
  void* m = ConverterDeserialize(cls, (uint32_t)n, payload);
  free(payload);
  if (!m) return 0;
  uint32_t bound = ConverterSizeOf(cls, m);
  std::vector<uint8_t> out(bound ? bound : 1);
  uint32_t written = 0;
  if (ConverterSerialize(cls, m, &written, out.data()) && written > bound) abort();
  if (!ConverterFreeMessage(cls, m)) abort();
  return 0;
}
