// libFuzzer target for the iAP1 engine's parsers: byte parser, frame reader,
// ACK readers, the device-message readers and the request-text reader.
// The daemon core around the engine is reduced to what it hands over.
//
// Longer run (from the checkout, after tools/test.d/fuzz.sh built it):
//   build/fuzz/bin/iap1_fuzz -max_total_time=600 -max_len=70000 SCRATCH_DIR
//       accessory/daemon/iap-handler/fuzz/corpus
// Copy any crash-* file it writes into accessory/daemon/iap-handler/fuzz/corpus/ once fixed.
#include <appledevd/config.h>
#include <hu/logcapture.h>
#include <iap1/iap1.h>
#include <iap1/iap1_host.h>
#include <stdio.h>
#include <stdlib.h>

#include "fuzz_one.h"

extern "C" {

accessory_identity g_accessory_identity = {"Fuzz unit", "Maker", "Model", "1", "1.2.3", "4.5.6", 0, 0};
const char* daemon_config_value(const char*) { return ""; }
void daemon_config_get_version(const char*, int* a, int* b, int* c) { *a = *b = *c = 0; }
int config_get_radio_tag_file_path(char* out) {
  out[0] = 0;
  return 0;
}

iap1_handler_msg* iap1_handler_msg_new(uint32_t session, uint32_t device, uint32_t type, void* data,
                                       uint32_t length) {
  auto* m = static_cast<iap1_handler_msg*>(calloc(1, sizeof(iap1_handler_msg)));
  if (!m) abort();
  *m = {session, device, type, length, length ? data : nullptr};
  return m;
}

int iap1_handler_post(ipod_daemon_context*, iap1_handler_msg* msg, ipod_device_session* device) {
  iap1_handler_process(msg, device);
  free(msg);
  return 0;
}

int sendIapMsg(iap1_context* c) {
  if (c->count > IAP1_BUFFER_SIZE) abort();
  c->count = 0;
  return 0;
}

void sendReturnValue(iap1_context*, serialize_value* tree) {
  uint32_t n = 0;
  free(serialize(tree, &n));
  serialize_free(tree);
}

int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iap1_fuzz_one(data, size);
  return 0;
}

}  // extern "C"
