// Stand-in host side of the engine for a daemon without device transports:
// nothing can reach a device yet, so frames are logged and dropped.
#define LOG_TAG "appledevd"
#include <log/log.h>

#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

extern "C" {

int sendIapMsg(iap1_context* c) {
  ipod_device_session* s = c->session;
  if (s) pthread_mutex_lock(&s->mutex);
  uint32_t id = c->device ? c->device->device_id : 0;
  __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "cound not find device index %d\n", id);
  __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "  %s:%d", "sendIapMsg", __LINE__);
  c->count = 0;
  return s ? pthread_mutex_unlock(&s->mutex) : 0;
}

void sendReturnValue(iap1_context* c, serialize_value* tree) {
  // Wi-Fi credentials never reach the log.
  if (iap1_log_level() > 2 && !serialize_hash_get(tree, "passphrase")) serialize_print(tree);
  ALOGD("iap1: result for session %u kept back (no transport)", c->handle);
  serialize_free(tree);
}

}  // extern "C"
