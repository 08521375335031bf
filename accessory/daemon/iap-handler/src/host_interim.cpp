// Stand-in result delivery of the engine until results are dispatched to
// sessions: trees are logged (never one holding credentials) and dropped.
#define LOG_TAG "appledevd"
#include <log/log.h>

#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

extern "C" {

void sendReturnValue(iap1_context* c, serialize_value* tree) {
  // Wi-Fi credentials never reach the log.
  if (iap1_log_level() > 2 && !serialize_hash_get(tree, "passphrase")) serialize_print(tree);
  ALOGD("iap1: result for session %u kept back (no transport)", c->handle);
  serialize_free(tree);
}

}  // extern "C"
