#pragma once
// The daemon's transports: the Bluetooth and CarPlay iAP sockets.
#include <appledevd/appledevd.h>

extern "C" {

// Puts the real transports into the daemon's seams (the program does this
// at start; tests too when they run the daemon's transports).
void appledevd_transports_install(void);

int ipod_bt_socket_init(ipod_daemon_context* context);
int ipod_carplay_socket_init(ipod_daemon_context* context);
// Closes the listening sockets and the connections (devices stay listed).
void ipod_sockets_stop(ipod_daemon_context* context);

// The connection and disconnection callbacks the monitor was given
// (connected_ipod and disconnected_ipod until then).
void ipod_transports_connected(ipod_daemon_context* context, ipod_device_session* device);
void ipod_transports_disconnected(ipod_daemon_context* context, ipod_device_session* device);

}
