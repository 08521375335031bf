#pragma once
// The accessory daemon's core: client server, dispatch, sessions, events,
// configuration clients, start-up.
//
// Lock order. A thread takes these in this order and never the other way:
//   1. a link's run-loop lock (iAP2LinkRunLoopLock): the link thread holds it
//      through a processing pass (received messages, completions, timers);
//      every sender (iap2_send_*, iAP2LinkRunLoopSendMessage) takes it;
//   2. the device mutex (ipod_device_session::mutex);
//   3. the context mutex (ipod_daemon_context::mutex: the client and device
//      lists, the accessory Wi-Fi configuration);
//   4. a client's mutex (ipod_client::mutex: writes of its packets).
// The media-library plug-in's context mutex comes after the device mutex;
// the USB queue mutex is taken with none of them. A device's text lock
// (ipod_device_session::text_mutex: its serial, name and own Bluetooth
// address) comes after all of these and nothing is taken under it. So no sender runs and no
// link is released (its thread joined) while the device or context mutex is
// held: copy what the message needs, unlock, then send.
#include <android/log.h>
#include <appledev/ipod_context.h>
#include <appledev/serialize.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct bufferevent;
struct event;

#define APPLEDEVD_TAG "appledevd"
#define APPLEDEVD_CLIENT_TAG "client"

// An error line and its location line.
#define IPOD_LOGE_TAG(tag, ...)                                              \
  do {                                                                       \
    __android_log_print(ANDROID_LOG_ERROR, tag, __VA_ARGS__);                \
    __android_log_print(ANDROID_LOG_ERROR, tag, "  %s:%d", __func__, __LINE__); \
  } while (0)

// Function codes handled by the core.
enum ipod_function_code {
  IPOD_FN_HELLO = 0,
  IPOD_FN_KEEP_ALIVE = 1,
  IPOD_FN_EVENT = 2,
  IPOD_FN_RETURN = 3,
  IPOD_FN_ERROR = 4,
  IPOD_FN_OPEN_SESSION = 5,
  IPOD_FN_CLOSE_SESSION = 6,
  IPOD_FN_HEALTH_EXAMINE = 62,
  IPOD_FN_GET_ITEMS_CURRENT_CATEGORY = 109,
  IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY = 110,
  IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER = 111,
  IPOD_FN_COUNT_ITEMS_IDENTIFIER_CURRENT_FILTER = 112,
  IPOD_FN_GET_COLLECTION_ID = 130,
  IPOD_FN_SET_CONFIG = 131,
  IPOD_FN_GET_CONFIG = 132,
  IPOD_FN_NOTIFY_ATTACHED = 133,
  IPOD_FN_ACCESSORY_WIFI_CONFIGURATION = 134,
};

#define IPOD_PACKET_REQUEST 0xFE
#define IPOD_PACKET_REPLY 0xFD
#define IPOD_PACKET_EVENT 0x00
#define IPOD_HEADER_SIZE 12
// Largest payload a client may announce; a full PLAYITEMS is about 105 KB.
#define IPOD_MAX_REQUEST_PAYLOAD (1024u * 1024u)
// Answers and events a client has not read yet: past the first bound its
// requests are not read until they drain to half of it; a client that stays
// past it this long, or whose unread bytes would pass the second bound, is
// closed.
#define IPOD_CLIENT_UNSENT_PAUSE (1024u * 1024u)
#define IPOD_CLIENT_UNSENT_MAX (4u * 1024u * 1024u)
#define IPOD_CLIENT_UNSENT_TIMEOUT_MS 10000

// One packet; id and length in host order (the wire form is big-endian).
typedef struct ipod_packet {
  uint8_t kind;
  uint16_t tid;
  uint8_t code;
  uint32_t length;
  uint8_t* payload;
} ipod_packet;

typedef struct ipod_client {
  pthread_mutex_t mutex;  // recursive; held while the client's packets are written
  uint32_t id;
  ipod_daemon_context* context;
  ipod_packet* reading;
  struct bufferevent* bev;
  int pending;
  ipod_packet* prepared;
  ipod_device_session* device;
  struct ipod_client* next;
  uid_t uid;           // peer credentials at accept; (uid_t)-1 when unknown
  int close_requested; // the connection ends once the current request is done
  // Unread answers (under `mutex`): reading paused since `paused_ns` (clock
  // seam), or past the second bound; `overflow` closes the client on the loop.
  int paused;
  int overflowed;
  int unqueued;  // a packet for it found no memory: it is closed (set with overflowed)
  int64_t paused_ns;
  struct event* overflow;
} ipod_client;

typedef ipod_packet* (*ipod_client_handler)(ipod_client*, ipod_packet*, serialize_value*);

extern "C" {

// ---- packets and the client server
ipod_packet* ipod_packet_new(void);
void ipod_packet_free(ipod_packet* packet);
ipod_packet* client_reply_new(const ipod_packet* request, serialize_value* tree, int free_tree);
// The tree's wire form; for a tree not whole for want of memory, an "out of
// memory" error's instead; null (length 0) when neither can be had.
uint8_t* serialize_or_refusal(const serialize_value* tree, uint32_t* length);
int client_send_packet(ipod_client* client, ipod_packet* packet, const char* label);
void client_dispatch(ipod_client* client, ipod_packet* packet);
void client_remove(ipod_daemon_context* context, ipod_client* client);
void client_unbind_device(ipod_daemon_context* context, ipod_device_session* device);
void iap1_cancel_packets(ipod_device_session* device, ipod_client* client);
// Listener on the client socket; 0 or -1 (logged).
int init_android_server(ipod_daemon_context* context);
// Creates / frees the iAP1 wake event of a device.
void ipod_device_wake_create(ipod_device_session* device);
void ipod_device_wake_free(ipod_device_session* device);
// Fills an entry of a dispatch table (0 common, 1 iAP1, 2 iAP2); the
// protocol handlers register their operations here. Answers the old entry.
ipod_client_handler client_dispatch_register(int table, int code, ipod_client_handler op);
// The failure reply {"errorno", "error"}.
serialize_value* ipod_error_tree(int errorno, const char* text);

// ---- operations
ipod_packet* client_keep_alive(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_open_session(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_close_session(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_handle_hello(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_health_examine(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_set_config(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_get_config(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* client_notify_attached(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* iap2_client_send_accessory_wifi_configuration_information(ipod_client*, ipod_packet*,
                                                                        serialize_value*);
ipod_packet* iap2_client_get_items_current_category(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* iap2_client_count_items_current_category(ipod_client*, ipod_packet*, serialize_value*);
ipod_packet* iap2_client_get_tracks_identifiers_current_filter(ipod_client*, ipod_packet*,
                                                               serialize_value*);
ipod_packet* iap2_client_count_identifiers_current_filter(ipod_client*, ipod_packet*,
                                                          serialize_value*);
ipod_packet* iap2_client_get_collection_id(ipod_client*, ipod_packet*, serialize_value*);
// Makes the client's prepared reply for a deferred answer of `code`.
void client_prepare_reply(ipod_client* client, const ipod_packet* request, int code);
// 1 when the client's peer may run state-changing commands; logs refusals.
int client_peer_allowed(ipod_client* client, const char* what);

// ---- events and deferred replies
void ipod_broadcast_device_event(ipod_daemon_context* context, const char* name,
                                 serialize_value* data, int free_data);
void ipod_broadcast_session_event(ipod_session* session, const char* name, serialize_value* data,
                                  int free_data);
void ipod_broadcast_event(ipod_device_session* device, const char* name, serialize_value* data);
void send_client_reply(ipod_client* client, serialize_value* value);
void reply_client(ipod_session* session, int code, serialize_value* value);
void connected_ipod(ipod_daemon_context* context, ipod_device_session* device);
void disconnected_ipod(ipod_daemon_context* context, ipod_device_session* device);

// ---- device sessions
ipod_session* ipod_session_new(ipod_device_session* device);
int ipod_session_add_client(ipod_session* session, ipod_client* client);
void ipod_session_remove_client(ipod_session* session, ipod_client* client);
void ipod_session_free(ipod_session* session);
ipod_session* ipod_session_find(ipod_device_session* list, uint32_t number);
// (Re)arms the session timer; it asks the device for mode 1 when it fires.
void ipod_session_arm_timer(ipod_session* session, int64_t ms);
void iap1_post_start(ipod_daemon_context* context, ipod_session* session, int dal);
void role_switched(ipod_daemon_context* context, int usb);
// Starts a device's protocol once (loop thread): attaches its iAP2 link or
// posts the iAP1 start message. A device already started is left alone, so
// that another device's arrival never restarts it.
void ipod_device_start(ipod_daemon_context* context, ipod_device_session* device);
// Attaches a device's iAP2 link once (the transports, when the connection
// is set up); nothing without a link.
void ipod_device_attach_link(ipod_device_session* device);
void session_set_mode(ipod_daemon_context* context, ipod_session* session, int mode);

// ---- devices
// The protocol a device speaks: its link thread sets it when identification
// is accepted while the loop thread reads it for every received chunk and
// client request.
static inline int ipod_device_protocol(const ipod_device_session* d) {
  return __atomic_load_n(&d->protocol_in_use, __ATOMIC_ACQUIRE);
}
static inline void ipod_device_set_protocol(ipod_device_session* d, int protocol) {
  __atomic_store_n(&d->protocol_in_use, protocol, __ATOMIC_RELEASE);
}
ipod_device_session* ipod_device_new(ipod_daemon_context* context);
// Unlinks and frees a device.
void ipod_device_free(ipod_daemon_context* context, ipod_device_session* device);
// Frees a record's transport state and releases its link (transports).
void ipod_device_io_release(ipod_device_session* device);

// ---- iAP1 handler messages
typedef struct iap1_handler_msg {
  uint32_t session;
  uint32_t device;
  uint32_t type;
  uint32_t length;
  void* data;
} iap1_handler_msg;
iap1_handler_msg* iap1_handler_msg_new(uint32_t session, uint32_t device, uint32_t type,
                                       void* data, uint32_t length);
int iap1_handler_post(ipod_daemon_context* context, iap1_handler_msg* msg,
                      ipod_device_session* device);
// The iAP1 engine's entry (the engine library builds on this core; the
// program and tests set it; until then messages are logged).
typedef int (*iap1_handler_fn)(iap1_handler_msg* msg, ipod_device_session* device);
void appledevd_set_iap1_handler(iap1_handler_fn handler);
int iap1_handler_attach(ipod_daemon_context* context);
void iap1_handler_detach(ipod_daemon_context* context);

// ---- start-up
// The daemon: start-up, event loop, shutdown. Answers the process status.
int appledevd_main(int argc, char** argv);
// Called on the daemon's thread right before its event loop runs (tests).
void appledevd_set_ready_hook(void (*hook)(ipod_daemon_context*, void*), void* arg);
// A descriptor that turns readable, and stays so, once the daemon is to
// stop (the program's stop signals): its loop then ends, and the daemon its
// run with the loop's clean-up and status 0. -1 (the default): none.
void appledevd_set_stop_fd(int fd);
// Chooses the configuration file name (system path) into out.
void daemon_config_file_path(char* out, size_t size);
// Exit the event loop after `ms` on the clock seam.
void appledevd_quit_after(ipod_daemon_context* context, int64_t ms);

// ---- clock-seam timers of the event loop: `ev` is activated on expiry.
void core_timer_arm(ipod_daemon_context* context, struct event* ev, int64_t ms);
void core_timer_cancel(ipod_daemon_context* context, struct event* ev);

}  // extern "C"
