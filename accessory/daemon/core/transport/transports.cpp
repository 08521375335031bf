// The transports in the daemon's seams, and the device callbacks they call.
#define LOG_TAG "appledevd"
#include <appledevd/seams.h>
#include <appledevd/transports.h>
#include <appledevd/usb.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <log/log.h>

#include <atomic>

namespace {

std::atomic<ipod_device_cb> g_connected{nullptr};
std::atomic<ipod_device_cb> g_disconnected{nullptr};

int monitor_init(ipod_daemon_context* ctx, ipod_device_cb con, ipod_device_cb dis,
                 ipod_role_switch_cb role) {
  g_connected = con;
  g_disconnected = dis;
  return ipod_monitor_start(ctx, con, dis, role);
}

void monitor_stop(ipod_daemon_context* ctx) {
  ipod_sockets_stop(ctx);
  ipod_monitor_end(ctx);
}

int link_attach(void* rl) {
  iAP2LinkRunLoopOnAttach(static_cast<iAP2LinkRunLoop*>(rl));
  return 0;
}

void link_release(void* rl) { iAP2LinkRunLoopRelease(static_cast<iAP2LinkRunLoop*>(rl)); }

}  // namespace

extern "C" {

void appledevd_transports_install(void) {
  g_appledevd_seams.bt_init = ipod_bt_socket_init;
  g_appledevd_seams.carplay_init = ipod_carplay_socket_init;
  g_appledevd_seams.monitor_init = monitor_init;
  g_appledevd_seams.monitor_stop = monitor_stop;
  g_appledevd_seams.link_on_attach = link_attach;
  g_appledevd_seams.link_release = link_release;
  g_appledevd_seams.usb_init = ipod_usb_transport_init;
  g_appledevd_seams.usb_stop = [](ipod_daemon_context* c) { ipod_usb_transport_stop(c); };
  g_appledevd_seams.usb_try_role_switch = ipod_usb_role_switch;
  g_appledevd_seams.usb_submit_transfer = ipod_usb_submit_device;
}

void ipod_transports_connected(ipod_daemon_context* ctx, ipod_device_session* d) {
  ipod_device_cb cb = g_connected.load();
  (cb ? cb : connected_ipod)(ctx, d);
}

void ipod_transports_disconnected(ipod_daemon_context* ctx, ipod_device_session* d) {
  ipod_device_cb cb = g_disconnected.load();
  (cb ? cb : disconnected_ipod)(ctx, d);
}

}  // extern "C"
