// The daemon's transports and the device callbacks they call.
#define LOG_TAG "appledevd"
#include <appledevd/transports.h>
#include <appledevd/usb.h>
#include <log/log.h>

#include <atomic>

namespace {

// Passes the daemon's start, stop and role-switch calls on to the transport that does the work,
// and reports devices that come and go through two callbacks shared by the transports.
std::atomic<ipod_device_cb> g_connected{nullptr};
std::atomic<ipod_device_cb> g_disconnected{nullptr};

}  // namespace

extern "C" {

int ipod_usb_init(ipod_daemon_context* c) { return ipod_usb_transport_init(c); }
int ipod_bt_init(ipod_daemon_context* c) { return ipod_bt_socket_init(c); }
int ipod_carplay_init(ipod_daemon_context* c) { return ipod_carplay_socket_init(c); }

int ipod_monitor_init(ipod_daemon_context* ctx, ipod_device_cb con, ipod_device_cb dis,
                      ipod_role_switch_cb role) {
  // Stored before the monitor starts, so a device that shows up during the start already reaches
  // them.
  g_connected = con;
  g_disconnected = dis;
  return ipod_monitor_start(ctx, con, dis, role);
}

void ipod_monitor_stop(ipod_daemon_context* ctx) {
  ipod_sockets_stop(ctx);
  ipod_monitor_end(ctx);
}

void ipod_usb_stop(ipod_daemon_context* c) { ipod_usb_transport_stop(c); }
int usb_try_role_switch(ipod_daemon_context* c) { return ipod_usb_role_switch(c); }

void ipod_transports_connected(ipod_daemon_context* ctx, ipod_device_session* d) {
  // Loaded once, so the test and the call use one pointer; with none stored, connected_ipod is
  // called.
  ipod_device_cb cb = g_connected.load();
  (cb ? cb : connected_ipod)(ctx, d);
}

void ipod_transports_disconnected(ipod_daemon_context* ctx, ipod_device_session* d) {
  ipod_device_cb cb = g_disconnected.load();
  (cb ? cb : disconnected_ipod)(ctx, d);
}

}  // extern "C"
