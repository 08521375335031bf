// Frames of the iAP1 engine to the device of a context.
#define LOG_TAG "appledevd"
#include <appledevd/devices.h>
#include <iap1/iap1.h>
#include <iap1/iap1_host.h>
#include <log/log.h>

extern "C" int sendIapMsg(iap1_context* c) {
  ipod_device_session* s = c->session;
  if (!s) {
    ALOGE("cound not find device index %d\n", c->device ? c->device->device_id : 0);
    ALOGE("  %s:%d", "sendIapMsg", __LINE__);
    c->count = 0;
    return 0;
  }
  pthread_mutex_lock(&s->mutex);
  // The buffer's first byte is the sync byte the transport adds back.
  if (c->count > 1 && c->count <= IAP1_BUFFER_SIZE) ipod_transport_write(s, c->buffer + 1, c->count - 1);
  c->count = 0;
  pthread_mutex_unlock(&s->mutex);
  return 0;
}
