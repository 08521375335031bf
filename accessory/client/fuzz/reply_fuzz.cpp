// libFuzzer target: daemon replies through the client's decoders and caches.
// A longer run than CI's (after tools/test.d/fuzz.sh built it):
//   build/fuzz/bin/appledev_reply_fuzz -max_total_time=600 SCRATCH_DIR
//     accessory/client/fuzz/reply_corpus
#include <hu/pathroot.h>
#include <log/log.h>

#include "reply_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // Artwork paths resolve under an empty root.
    setenv("HU_LOG_QUIET", "1", 1);
    hu_set_root("/nonexistent-appledev-fuzz-root");
    return true;
  }();
  (void)once;
  appledev::fuzz::decode_reply_input(data, size);
  return 0;
}
