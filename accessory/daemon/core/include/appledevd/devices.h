#pragma once
// Device records of the daemon, the byte streams between a device and the
// protocol engines, and the socket and TTY writes of the transports.
#include <appledevd/appledevd.h>
#include <stdint.h>

struct iap1_frame;
struct iAP2Packet;
struct iAP2FileTransfer;
struct iAP2Link;

// Transport state of one device (owned by the record through its io field).
struct ipod_device_io {
  struct iap1_frame* partial_frame;
  struct iAP2Packet* partial_packet;
  struct iAP2FileTransfer* transfers[256];
  int tty_fd;      // -1: none
  int bt_fd;       // -1: none
  int carplay_fd;  // -1: none
  int64_t bt_last_write_s;
  int64_t carplay_last_write_s;
  int present;
  int init_state;
  int role_switch_status;
};

extern "C" {

ipod_device_session* ipod_device_add(ipod_daemon_context* context);
int ipod_device_remove(ipod_daemon_context* context, ipod_device_session* device);
int ipod_device_remove_all(ipod_daemon_context* context);
int ipod_device_count(ipod_daemon_context* context);
ipod_device_session* ipod_device_at(ipod_daemon_context* context, int position);
ipod_device_session* ipod_device_find_usb(ipod_daemon_context* context, int bus, int address);
ipod_device_session* ipod_device_find(ipod_device_session* list, uint32_t id);
void ipod_string_list_free(char** list, int count);

void ipod_transport_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);
void ipod_device_recv(ipod_device_session* device, const uint8_t* bytes, uint32_t length);
void ipod_device_create_link(ipod_device_session* device);

// Transport writes: bytes written, 0, or -1.
int ipod_bt_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);
int ipod_carplay_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);
int host_tty_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);

// Link callbacks.
void iap2_link_send_packet_cb(struct iAP2Link* link, struct iAP2Packet* packet);
int ipod_iap_transport_iap2link_data_ready_callback(struct iAP2Link* link, uint8_t* bytes,
                                                   uint32_t length, uint8_t session);
void iap2_link_state_noop(struct iAP2Link* link, int state);
void iap2_send_detect(struct iAP2Link* link);

}
