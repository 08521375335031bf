#pragma once
// The USB side of the transports: usbfs check, role switch, HID writes of
// device-mode devices, the disconnect search; the device monitor and the
// host-mode TTY.
#include <appledevd/appledevd.h>
#include <appledevd/transports.h>
#include <appledevd/usbport.h>
#include <pthread.h>

#include <deque>
#include <vector>

struct ipod_hid_report {
  uint8_t id;
  uint16_t length;
};

struct ipod_hid_chunk {
  uint32_t position;
  std::vector<uint8_t> bytes;
};

// USB state of a device record (ipod_device_io::usb).
struct ipod_usb_device {
  void* context = nullptr;  // the port's context
  void* handle = nullptr;
  void* device = nullptr;
  std::vector<ipod_hid_report> reports;
  pthread_mutex_t queue_mutex;  // recursive
  std::deque<ipod_hid_chunk> queue;
  usbport_transfer* control = nullptr;
  usbport_transfer* in = nullptr;
  int interface_number = 0;
  int transfer_status = 0;
};

extern "C" {

int ipod_usb_transport_init(ipod_daemon_context* context);
int ipod_usb_transport_stop(ipod_daemon_context* context);
int ipod_usb_role_switch(ipod_daemon_context* context);
int ipod_usb_queue_hid_write(ipod_daemon_context* context, ipod_device_session* device,
                             const uint8_t* bytes, uint32_t length);
int ipod_usb_submit(ipod_daemon_context* context);
int ipod_usb_submit_device(ipod_device_session* device);
int ipod_usb_search_disconnected(ipod_daemon_context* context);
void ipod_usb_free(ipod_device_session* device);
// The device's USB state, created on first use.
ipod_usb_device* ipod_usb_of(ipod_device_session* device);

// Device monitor: uevents and route messages, the host-mode TTY.
int ipod_monitor_start(ipod_daemon_context* context, ipod_device_cb connected,
                       ipod_device_cb disconnected, ipod_role_switch_cb third);
void ipod_monitor_end(ipod_daemon_context* context);
void ipod_tty_hostmode_init(ipod_daemon_context* context);
// Handles one uevent / one route datagram (the monitor's read callbacks).
void ipod_uevent_message(ipod_daemon_context* context, const char* bytes, size_t length,
                         uint32_t sender);
void ipod_route_message(const uint8_t* bytes, size_t length, uint32_t sender);

}
