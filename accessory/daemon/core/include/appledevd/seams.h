#pragma once
// Where the core meets subsystems that are built elsewhere (transports and
// device monitor, the iAP2 link, the iAP1 engine). Each default logs and
// succeeds; tests and later modules install the real functions.
#include <appledevd/appledevd.h>

typedef void (*ipod_device_cb)(ipod_daemon_context*, ipod_device_session*);
typedef void (*ipod_role_switch_cb)(ipod_daemon_context*);

struct appledevd_seams {
  int (*usb_init)(ipod_daemon_context*);
  int (*bt_init)(ipod_daemon_context*);
  int (*carplay_init)(ipod_daemon_context*);
  int (*monitor_init)(ipod_daemon_context*, ipod_device_cb connected, ipod_device_cb disconnected,
                      ipod_role_switch_cb role_switch);
  void (*monitor_stop)(ipod_daemon_context*);
  void (*usb_stop)(ipod_daemon_context*);
  // 1 switched, 0 requested but not completed, -1 nothing suitable or failure.
  int (*usb_try_role_switch)(ipod_daemon_context*);
  // Submits a device's pending USB transfer again; 0 on success.
  int (*usb_submit_transfer)(ipod_device_session*);
  // The iAP2 link of a device: attach (start detection) and release.
  int (*link_on_attach)(void* run_loop);
  void (*link_release)(void* run_loop);
  // The iAP1 engine's entry.
  int (*iap1_handler_process)(iap1_handler_msg*, ipod_device_session*);
};

extern "C" {
extern appledevd_seams g_appledevd_seams;
// The defaults (for restoring after a test).
appledevd_seams appledevd_default_seams(void);

int ipod_usb_init(ipod_daemon_context* context);
int ipod_bt_init(ipod_daemon_context* context);
int ipod_carplay_init(ipod_daemon_context* context);
int ipod_monitor_init(ipod_daemon_context* context, ipod_device_cb connected,
                      ipod_device_cb disconnected, ipod_role_switch_cb role_switch);
void ipod_monitor_stop(ipod_daemon_context* context);
void ipod_usb_stop(ipod_daemon_context* context);
int usb_try_role_switch(ipod_daemon_context* context);
}
