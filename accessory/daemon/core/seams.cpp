// Defaults of the seams: log what would happen and succeed.
#define LOG_TAG "appledevd"
#include <appledevd/seams.h>
#include <log/log.h>

namespace {

int usb_init_default(ipod_daemon_context*) {
  ALOGI("usb transport: not present on this host");
  return 0;
}
int bt_init_default(ipod_daemon_context*) {
  ALOGI("bluetooth transport: not present on this host");
  return 0;
}
int carplay_init_default(ipod_daemon_context*) {
  ALOGI("carplay transport: not present on this host");
  return 0;
}
// The three callbacks are dropped, so under this default no connect, disconnect or role switch is
// ever reported through them.
int monitor_init_default(ipod_daemon_context*, ipod_device_cb, ipod_device_cb, ipod_role_switch_cb) {
  ALOGI("device monitor: not present on this host");
  return 0;
}
void monitor_stop_default(ipod_daemon_context*) {}
void usb_stop_default(ipod_daemon_context*) {}
// Unlike the init defaults this returns -1, since no switch took place; usb_try_role_switch hands
// that value straight to its caller.
int role_switch_default(ipod_daemon_context*) {
  ALOGI("usb role switch: no Apple device on this host");
  return -1;
}
int submit_default(ipod_device_session*) { return 0; }
int attach_default(void*) {
  ALOGI("iap2 link: attach");
  return 0;
}
void release_default(void*) { ALOGI("iap2 link: release"); }
// Only reads the message's fields for the log line; it neither keeps nor frees the message.
int iap1_default(iap1_handler_msg* m, ipod_device_session*) {
  ALOGD("iap1 handler: message type %u (session %u, device %u, %u bytes)", m->type, m->session,
        m->device, m->length);
  return 0;
}

}  // namespace

extern "C" {

// The initialiser is positional, so its order must match the fields of appledevd_seams. The three
// transport inits share one signature: swapping them would still compile.
appledevd_seams appledevd_default_seams(void) {
  return appledevd_seams{usb_init_default,    bt_init_default,      carplay_init_default,
                         monitor_init_default, monitor_stop_default, usb_stop_default,
                         role_switch_default, submit_default,       attach_default,
                         release_default,     iap1_default};
}

// Filled during static initialisation, so code running earlier, such as another file's static
// constructor, may still find null entries.
appledevd_seams g_appledevd_seams = appledevd_default_seams();

// The wrappers look up the table at call time, without a lock or null check: a replaced entry
// takes effect on the next call and must not be null.
int ipod_usb_init(ipod_daemon_context* c) { return g_appledevd_seams.usb_init(c); }
int ipod_bt_init(ipod_daemon_context* c) { return g_appledevd_seams.bt_init(c); }
int ipod_carplay_init(ipod_daemon_context* c) { return g_appledevd_seams.carplay_init(c); }
int ipod_monitor_init(ipod_daemon_context* c, ipod_device_cb con, ipod_device_cb dis,
                      ipod_role_switch_cb role) {
  return g_appledevd_seams.monitor_init(c, con, dis, role);
}
void ipod_monitor_stop(ipod_daemon_context* c) { g_appledevd_seams.monitor_stop(c); }
void ipod_usb_stop(ipod_daemon_context* c) { g_appledevd_seams.usb_stop(c); }
int usb_try_role_switch(ipod_daemon_context* c) { return g_appledevd_seams.usb_try_role_switch(c); }

}  // extern "C"
