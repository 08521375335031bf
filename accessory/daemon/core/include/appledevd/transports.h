#pragma once
// The daemon's transports: USB, the Bluetooth and CarPlay iAP sockets and
// the device monitor.
#include <appledevd/appledevd.h>

typedef void (*ipod_device_cb)(ipod_daemon_context*, ipod_device_session*);
typedef void (*ipod_role_switch_cb)(ipod_daemon_context*);

extern "C" {

int ipod_usb_init(ipod_daemon_context* context);
int ipod_bt_init(ipod_daemon_context* context);
int ipod_carplay_init(ipod_daemon_context* context);
int ipod_monitor_init(ipod_daemon_context* context, ipod_device_cb connected,
                      ipod_device_cb disconnected, ipod_role_switch_cb role_switch);
void ipod_monitor_stop(ipod_daemon_context* context);
void ipod_usb_stop(ipod_daemon_context* context);
// 1 switched, 0 requested but not completed, -1 nothing suitable or failure.
int usb_try_role_switch(ipod_daemon_context* context);

int ipod_bt_socket_init(ipod_daemon_context* context);
int ipod_carplay_socket_init(ipod_daemon_context* context);
// Closes the listening sockets and the connections (devices stay listed).
void ipod_sockets_stop(ipod_daemon_context* context);
// Closes and removes every device on the Bluetooth transport (loop thread).
void ipod_bt_remove_devices(ipod_daemon_context* context);

// The connection and disconnection callbacks the monitor was given
// (connected_ipod and disconnected_ipod until then).
void ipod_transports_connected(ipod_daemon_context* context, ipod_device_session* device);
void ipod_transports_disconnected(ipod_daemon_context* context, ipod_device_session* device);

}
