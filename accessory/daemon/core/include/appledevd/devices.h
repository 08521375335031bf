#pragma once
// Device records of the daemon, the byte streams between a device and the
// protocol engines, and the socket and TTY writes of the transports.
#include <appledevd/appledevd.h>
#include <stdint.h>

struct iap1_frame;
struct iAP2Packet;
struct iAP2FileTransfer;
struct iAP2Link;
struct iap2_control_state;
struct ipod_usb_device;
struct ipod_write_queue;

#define IPOD_DEVICE_CALLBACKS 34

// Now-playing and device state the device callbacks keep.
struct ipod_device_state {
  char* title;
  char* artist;
  char* extra_text;
  char* album;
  char* media_library_uid;
  char* bluetooth_connection;
  char* artwork_name;
  int has_artwork;
  int32_t position;
  int32_t shuffle_mode;
  int32_t repeat_mode;
  uint16_t current_draw;
  uint8_t charge;
  int32_t track_index;
  int32_t number_of_tracks;
  int32_t play_state;
  int32_t track_length;
  int32_t sample_rate;
  int32_t chapter_index;
  int32_t location_state;
  int32_t location_data_types;
  int32_t wifi_status;
  int media_library_flag;          // the library holds audiobooks (type 2)
  uint32_t media_library_types;    // bit n: the library holds items of media type n
};

// Transport state of one device (owned by the record through its io field).
struct ipod_device_io {
  // The device callback table: filled when identification is accepted;
  // completions of client operations are installed in slots too.
  void* callbacks[IPOD_DEVICE_CALLBACKS];
  struct ipod_device_state state;
  struct iap1_frame* partial_frame;
  struct iAP2Packet* partial_packet;
  struct iAP2FileTransfer* transfers[256];
  // The transport's descriptor (-1: none); the transports set it on the
  // loop thread, writers read it under the write queue's lock.
  int tty_fd;
  int bt_fd;
  int carplay_fd;
  struct ipod_write_queue* out;  // what the transport has not taken yet
  int present;
  int init_state;
  int role_switch_status;
  struct iap2_control_state* control;  // the iAP2 control session's state
  struct ipod_usb_device* usb;         // USB handle, HID reports and queue (USB only)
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
// 1 when the device has its link (or settles on iAP1: no iAP2 here); 0
// when the link or its control session's state could not be made (short of
// a thread or memory; errno says which): the transport refuses the phone.
int ipod_device_create_link(ipod_device_session* device);

// Transport writes. Nothing waits: what the transport does not take at once
// waits in the device's own queue and goes out as the transport takes it.
// The length when taken (sent or queued), 0 for nothing to write, -1 when
// refused (no descriptor, a failed write, or the device was dropped for its
// queue).
int ipod_bt_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);
int ipod_carplay_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);
int host_tty_write(ipod_device_session* device, const uint8_t* bytes, uint32_t length);

// ---- the device's write queue
// The window in which a transport must take some of what waits for it.
#define IPOD_WRITE_WINDOW_MS 3000
// Default bound of what waits for one device (setting
// "device_write_queue_bytes"); raised to twice the link's send window.
#define IPOD_WRITE_QUEUE_DEFAULT (1024u * 1024u)

// Ends the device's connection as if it had left (loop thread).
typedef void (*ipod_device_drop_fn)(ipod_device_session* device, void* arg);
// The transport hands its descriptor to the device's writes (loop thread,
// once the connection is set up): what the transport cannot take at once
// is written on the loop's write readiness. Past the queue's bound, or when
// the transport takes nothing for the write window, the device is dropped
// with a log line: `drop` is called on the loop.
// 0 when its events cannot be made (no memory): the transport refuses the
// phone.
int ipod_device_writer_attach(ipod_device_session* device, int fd, ipod_device_drop_fn drop,
                              void* arg);
// Before the transport closes its descriptor (loop thread): the writes
// forget it and whatever waits for it.
void ipod_device_writer_detach(ipod_device_session* device);
// Bytes waiting for the device's transport.
size_t ipod_device_unsent(ipod_device_session* device);

// The device callbacks (slot numbers in the comments) and their table.
void ipod_device_install_callbacks(ipod_device_session* device);
void ipod_set_track_title(void*, ipod_device_session*, const char* text);          // 0
void ipod_set_track_artist(void*, ipod_device_session*, const char* text);         // 1
void ipod_set_track_extra_text(void*, ipod_device_session*, const char* text);     // 2
void ipod_set_track_album(void*, ipod_device_session*, const char* text);          // 3
void ipod_set_track_position(void*, ipod_device_session*, int32_t value);          // 4
void ipod_set_medialibrary_update(void*, ipod_device_session*, int32_t value);     // 5
void ipod_set_shuffle_mode(void*, ipod_device_session*, int32_t value);            // 6
void ipod_set_repeat_mode(void*, ipod_device_session*, int32_t value);             // 7
void ipod_set_current_draw(void*, ipod_device_session*, int32_t value);            // 8
void ipod_set_if_charge(void*, ipod_device_session*, int32_t value);               // 9
void ipod_set_track_index(void*, ipod_device_session*, int32_t value);             // 10
void ipod_set_number_of_tracks(void*, ipod_device_session*, int32_t value);        // 11
void ipod_set_play_state(void*, ipod_device_session*, int32_t value);              // 12
void ipod_set_track_length(void*, ipod_device_session*, int32_t value);            // 13
void ipod_set_current_track_artwork(void*, ipod_device_session*, int flag, const char* name,
                                    const uint8_t* bytes, uint32_t size);         // 14
void ipod_set_sample_rate(void*, ipod_device_session*, int32_t index);             // 15
void ipod_set_protocol_in_use(void*, ipod_device_session*, int32_t value);         // 17
void ipod_set_init_state(void*, ipod_device_session*, int32_t value);              // 18
void ipod_set_chapter_index(void*, ipod_device_session*, int32_t value);           // 20
void ipod_set_current_media_library_uid(void*, ipod_device_session*, const char*); // 21
void ipod_set_bluetooth_connection(void*, ipod_device_session*, const char* text); // 22
void ipod_set_data_session(void*, ipod_device_session*, uint8_t protocol_index,
                           uint16_t session_id, const uint8_t* bytes, uint16_t length); // 26
void ipod_set_location_information(void*, ipod_device_session*, int32_t state);    // 27
void ipod_set_vehicle_status_updates(void*, ipod_device_session*, int started,
                                     uint32_t bits);                               // 28
void ipod_set_wifi_information(void*, ipod_device_session*, int32_t status, int32_t type,
                               const char* ssid, const char* passphrase);          // 29
void wireless_carplay_update_status(void*, ipod_device_session*, int32_t status);  // 30
void ipod_set_media_library_flag(void*, ipod_device_session*, int32_t value);      // 31
void ipod_set_current_device_name(void*, ipod_device_session*, const char* text);  // 32
void ipod_get_accessory_wifi_information(void*, ipod_device_session*);             // 33

// Link callbacks.
void iap2_link_send_packet_cb(struct iAP2Link* link, struct iAP2Packet* packet);
int ipod_iap_transport_iap2link_data_ready_callback(struct iAP2Link* link, uint8_t* bytes,
                                                   uint32_t length, uint8_t session);
void iap2_link_state_noop(struct iAP2Link* link, int state);
void iap2_send_detect(struct iAP2Link* link);

}
