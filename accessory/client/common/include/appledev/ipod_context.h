#pragma once
// The daemon's global context and its device records, as far as the common
// module (command line, setters, device list) and the daemon core share them.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <appledev/serialize.h>

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct event;
struct evconnlistener;
struct ipod_client;
struct ipod_daemon_core;  // the daemon's own state (timers, seams); opaque here
struct ipod_iap1_queue;   // waiting requests of an iAP1 device

#define IPOD_DEFAULT_SOCKET_NAME "com.brackmoor.ipod.ZiMIPodDaemon"

/* Device transports as the device record keeps them. */
#define IPOD_TRANSPORT_USB 1
#define IPOD_TRANSPORT_BLUETOOTH 2
#define IPOD_TRANSPORT_CARPLAY 4

/* Per-device state of the media-library plug-in. */
typedef struct ipod_media_library_context {
  void* connection_cell;
  FILE* log_fp;
  pthread_mutex_t mutex;
} ipod_media_library_context;

/* One track of the plug-in's track query. */
typedef struct ipod_media_library_track_info {
  uint64_t id;
  int32_t duration;
  char* name;
  char* artist;
  char* album;
  char* genre;
} ipod_media_library_track_info;

typedef char** (*ipod_ml_get_items_current_category_fn)(ipod_media_library_context*, const char*,
                                                        char**, int, int, int, int*, int);
typedef ipod_media_library_track_info* (*ipod_ml_get_tracks_info_current_filter_fn)(
    ipod_media_library_context*, const char*, char**, int, int, int, int*, int, int);
typedef char* (*ipod_ml_get_collection_id_fn)(ipod_media_library_context*, const char*, int,
                                              const char*);
typedef void* ipod_ml_generic_fn;

/* Entry points of the media-library plug-in, in load order. */
typedef struct ipod_media_library_plugin {
  void* handle;
  ipod_ml_generic_fn get_media_library_last_known_revision;
  ipod_ml_generic_fn insert_media_library_if_not_exists;
  ipod_ml_generic_fn update_media_library_last_known_revision;
  ipod_ml_generic_fn insert_track;
  ipod_ml_generic_fn insert_playlist;
  ipod_ml_generic_fn insert_track_playlist;
  ipod_ml_generic_fn delete_media_item;
  ipod_ml_generic_fn delete_media_playlist;
  ipod_ml_generic_fn delete_media_tracks_playlist;
  ipod_ml_get_items_current_category_fn get_items_current_category;
  ipod_ml_get_collection_id_fn get_collection_id;
  ipod_ml_get_tracks_info_current_filter_fn get_tracks_info_current_filter;
  ipod_ml_generic_fn reset_database_for_mlid;
  ipod_ml_generic_fn start_transaction;
  ipod_ml_generic_fn end_transaction;
  ipod_ml_generic_fn init;
  ipod_ml_generic_fn finish;
} ipod_media_library_plugin;

/* Entry points of the USB host-mode plug-in. */
typedef struct ipod_usb_host_plugin {
  void* handle;
  int (*ipod_platform_init)(void);
  int (*ipod_is_host_mode_supported)(void);
  int (*ipod_to_host_mode)(void);
  int (*ipod_to_device_mode)(void);
  int (*ipod_is_host_mode_connected)(void);
} ipod_usb_host_plugin;

/* A client entry of a device session's client list. */
typedef struct ipod_session_client {
  struct ipod_client* client;
  struct ipod_session_client* next;
} ipod_session_client;

/* The session of one device: what its clients and the iAP1 handler share. */
typedef struct ipod_session {
  uint32_t number;           /* from get_next_id, never 0 */
  int32_t idps;
  int32_t extended;
  int32_t use_count;
  struct ipod_device_session* device;
  ipod_session_client* clients; /* newest first */
  int32_t sample_rate;
  int32_t winding;
  int32_t audiobook;
  int32_t video;
  struct event* timer;
} ipod_session;

/* One device known to the daemon. */
typedef struct ipod_device_session {
  uint32_t id;              /* from get_next_id */
  /* The texts of the device (serial, name, own Bluetooth address) are
   * written by the transports and link threads and read by client requests:
   * both through ipod_device_text_set / ipod_device_text_copy, under
   * text_mutex. */
  char serial[256];
  char name[256];
  char bt_address[256];     /* what its Bluetooth connection gave; empty when none */
  pthread_mutex_t text_mutex; /* taken after any other lock, with none taken under it */
  int protocol_in_use;      /* 1 iAP1, 2 iAP2 */
  int transport;            /* IPOD_TRANSPORT_* */
  int usb_host_mode;        /* 1: the device is USB host (CarPlay over USB) */
  int usb_bus;
  int usb_address;
  int usb_vendor_id;
  int usb_product_id;
  int rfcomm_id;            /* Bluetooth link id */
  int iap_state;
  struct ipod_daemon_context* context;
  struct ipod_session* session;
  pthread_mutex_t mutex;    /* recursive */

  /* iAP1 serialisation of client requests. */
  uint8_t busy;
  int32_t tid_in_progress;  /* -1 when none */
  struct ipod_client* current_client;
  struct ipod_iap1_queue* queue;
  struct event* wake;
  int wake_pending;         /* the wake event was activated and has not run yet */

  void* link_run_loop;      /* the iAP2 link, or none */
  int protocol_started;     /* its link was attached or the iAP1 start posted */
  int has_usb_transfer;     /* a USB transfer waits to be submitted again */

  char media_library_uid[256];
  ipod_media_library_context* ml_context;
  void* artwork;            /* current artwork image */
  uint32_t artwork_size;

  /* iAP1 engine: option bits of lingoes 0x00, 0x04, 0x0D, 0x0A, 0x03, 0x02
   * and 0x0E (in that order) as the device reported them, and four fields
   * cleared for every received frame. */
  uint64_t iap1_lingo_options[7];
  uint16_t iap1_rx_marks[4];

  struct ipod_device_io* io; /* transport state of the daemon */

  struct ipod_device_session* next;
} ipod_device_session;

typedef struct ipod_daemon_context {
  pthread_mutex_t mutex; /* recursive: client list and device list */
  struct event_base* base;
  struct evconnlistener* listener;
  struct ipod_client* clients;
  ipod_device_session* devices;

  char target_device[32];
  char socket_name[256];
  char config_file_path[256];
  char bt_address[256];
  char bt_name[256];
  char** eap_protocols; /* owned texts; an entry may be none */
  int eap_protocol_count;
  char* app_match_team_id;
  int highest_protocol_mode;
  char media_library_db_path[256];
  char artwork_path[256];
  char vehicle_component_name[256];
  int vehicle_engine_type;
  char vehicle_display_name[256];
  char accessory_wifi_ssid[256];
  char accessory_wifi_passphrase[256];
  uint8_t accessory_wifi_security_type;
  uint8_t accessory_wifi_channel;
  ipod_usb_host_plugin usb_host;
  ipod_media_library_plugin media_library;

  int32_t carplay_active;
  struct ipod_daemon_core* core;
} ipod_daemon_context;

/* Command line and context setters. */
/* The daemon's options, as getopt takes them. */
#define IPOD_DAEMON_OPTIONS "hu:t:d:b:i:e:a:l:m:f:"
int parse_arguments(int argc, char** argv, ipod_daemon_context* context);
void print_daemon_usage(const char* program);
int set_context_bt_address(ipod_daemon_context* context, const char* text);
int set_context_bt_name(ipod_daemon_context* context);
int set_context_eap(ipod_daemon_context* context, const char* text);
void free_context_eap(ipod_daemon_context* context);
int set_context_app_match_team_id(ipod_daemon_context* context, const char* text);
int set_context_usb_host_plugin(ipod_daemon_context* context, const char* path);
int set_context_media_library_plugin(ipod_daemon_context* context, const char* path);
int set_context_media_library_db_path(ipod_daemon_context* context, const char* text);
int set_context_artwork_path(ipod_daemon_context* context, const char* text);
int set_context_vehicle_information_component_name(ipod_daemon_context* context, const char* text);
int set_context_vehicle_information_component_engine_type(ipod_daemon_context* context,
                                                           const char* text);
int set_context_vehicle_information_component_displayName(ipod_daemon_context* context,
                                                          const char* text);
int set_context_accessory_wifi_ssid(ipod_daemon_context* context, const char* text);
int set_context_accessory_wifi_passphrase(ipod_daemon_context* context, const char* text);
int set_context_highest_protocol_mode(ipod_daemon_context* context, const char* text);
/* Unloads both plug-ins (daemon shutdown). */
void unload_context_plugins(ipod_daemon_context* context);

/* The device list as clients see it under "devices". */
serialize_value* get_current_devices(ipod_daemon_context* context);

/* One text of a device (`field` is its serial, name or bt_address), written
 * or copied under the device's text lock. */
void ipod_device_text_set(ipod_device_session* device, char* field, const char* text);
void ipod_device_text_copy(ipod_device_session* device, const char* field, char* out,
                           size_t size);
/* The Bluetooth address a device is identified with: its own connection's,
 * else the daemon's configured one (under the context mutex); empty when
 * neither is known. */
void ipod_device_bt_address(ipod_device_session* device, char* out, size_t size);

#ifdef __cplusplus
}
#endif
