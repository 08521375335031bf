// Messages to the iAP1 engine.
#define LOG_TAG "appledevd"
#include <appledevd/appledevd.h>
#include <log/log.h>
#include <stdlib.h>

#include <atomic>

namespace {

// Stands in until an engine is installed. It reads only the header fields and never follows data,
// so a message without data is fine.
int log_only(iap1_handler_msg* m, ipod_device_session*) {
  ALOGD("iap1 handler: message type %u (session %u, device %u, %u bytes)", m->type, m->session,
        m->device, m->length);
  return 0;
}

std::atomic<iap1_handler_fn> g_handler{log_only};

}  // namespace

extern "C" {

// Passing null puts log_only back, so g_handler is never null and iap1_handler_post can call it
// unchecked.
void appledevd_set_iap1_handler(iap1_handler_fn handler) {
  g_handler = handler ? handler : log_only;
}

iap1_handler_msg* iap1_handler_msg_new(uint32_t session, uint32_t device, uint32_t type, void* data,
                                       uint32_t length) {
  auto* m = static_cast<iap1_handler_msg*>(calloc(1, sizeof(iap1_handler_msg)));
  if (!m) abort();
  m->session = session;
  m->device = device;
  m->type = type;
  m->length = length;
  // With length 0 a passed pointer is dropped and data stays null from calloc.
  if (length) m->data = data;
  return m;
}

int iap1_handler_post(ipod_daemon_context*, iap1_handler_msg* msg, ipod_device_session* device) {
  // The handler runs on the posting thread and may use the message only until it returns, because
  // the record is freed next. That free does not cover data, and the handler's result is not
  // passed on.
  g_handler.load()(msg, device);
  free(msg);
  return 0;
}

}  // extern "C"
