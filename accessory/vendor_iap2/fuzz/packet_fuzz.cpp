// libFuzzer target for the control message parser and value decoding.
//
// Longer run (from the checkout, after tools/test.d/fuzz.sh built it):
//   build/fuzz/bin/iap2vendor_packet_fuzz -max_total_time=600 -max_len=4096
//       SCRATCH_DIR accessory/vendor_iap2/fuzz/corpus
// Copy any crash-* file it writes into accessory/vendor_iap2/fuzz/corpus/ once fixed.
#include <hu/logcapture.h>

#include "packet_fuzz_one.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iap2vendor_packet_fuzz_one(data, size);
  return 0;
}
