/*
 * Declares the C interface through which an application drives one daemon connection, using an
 * opaque handle. A request goes out as a packet holding a value tree; its asynchronous form
 * returns a transaction id that the reply callback later repeats, while the _sync form waits and
 * returns the result itself. What replies leave in the handle is read through accessor functions,
 * and events come as jxq_ipod_event records with accessors of their own. The names have C linkage,
 * so the linker cannot notice a changed parameter list: after such a change the callers must be
 * rebuilt.
 */
#pragma once
// Client side of the accessory daemon's socket: connection, requests,
// replies and events.
//
// Texts a handle hands out (error message, device name and serial, track
// texts, records, collection id, ...) are copies owned by the calling
// thread: one stays valid until the same thread reads the same kind of text
// again, whatever other threads do with the handle meanwhile. A `_sync`
// form's reply always goes to its waiter, never to the reply callback.
#include <appledev/serialize.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Abstract name of the daemon's client socket. */
#define JXQIPOD_DAEMON_SOCKET "com.brackmoor.ipod.ZiMIPodDaemon"
/* Environment variable naming the daemon's address for reconnecting. */
#define JXQIPOD_DAEMON_ENV "JXQIPODDAEMON"
#define JXQIPOD_DEFAULT_TCP_PORT 1910
// Bytes in front of each payload. The limit below counts the payload without them, so the largest
// whole packet is 12 + 16777216 = 16777228 bytes.
#define JXQIPOD_HEADER_SIZE 12
/* Largest payload a packet may announce; anything above is a broken stream. */
#define JXQIPOD_MAX_PAYLOAD (16u * 1024u * 1024u)

/* Function codes (byte 4 of the header). */
enum {
  // Zero is a real function code, so an opcode that was merely zeroed reads as a hello. Set the
  // field on purpose in a new packet.
  JXQIPOD_FN_HELLO = 0,
  JXQIPOD_FN_KEEP_ALIVE = 1,
  JXQIPOD_FN_EVENT = 2,
  // The code a reply carries. It does not say which request is answered: the transfer id does, and
  // the client picks the decoder by the ids it remembers for each kind of request.
  JXQIPOD_FN_RETURN = 3,
  JXQIPOD_FN_ERROR = 4,
  JXQIPOD_FN_OPEN_SESSION = 5,
  JXQIPOD_FN_CLOSE_SESSION = 6,
  // From here the codes exceed 127. They still fit the one header byte, but it has to be read as
  // unsigned: in a signed char 133 would become -123 and match nothing.
  JXQIPOD_FN_NOTIFY_ATTACHED = 133,
  JXQIPOD_FN_ACCESSORY_WIFI_CONFIGURATION = 134,
};

/* Event types handed to applications. */
enum {
  // No type has the value 0. The numbers are compiled into applications, so new types must be
  // added without renumbering the old ones.
  JXQIPOD_EVENT_CONNECTED = 1,
  JXQIPOD_EVENT_DISCONNECTED = 2,
  JXQIPOD_EVENT_DETECTION_FAILED = 3,
  // The numbering skips 4, so a table indexed by event type has to allow for the gap.
  JXQIPOD_EVENT_MODE_CHANGED = 5,
  JXQIPOD_EVENT_PLAYSTATE_CHANGED = 6,
  JXQIPOD_EVENT_TRACK_CHANGED = 7,
  JXQIPOD_EVENT_TRACKINFO_RETRIEVED = 8,
  JXQIPOD_EVENT_SAMPLERATE_RETRIEVED = 9,
  JXQIPOD_EVENT_TRACK_POSITION_CHANGED = 10,
  JXQIPOD_EVENT_CHAPTER_CHANGED = 11,
  JXQIPOD_EVENT_INITSTATE = 12,
  JXQIPOD_EVENT_IAP2_INUSE = 13,
  JXQIPOD_EVENT_MEDIALIBRARYUPDATE = 14,
  JXQIPOD_EVENT_MEDIA_CHANGED = 15,
  JXQIPOD_EVENT_ARTWORK_TRANSFER_DONE = 16,
  JXQIPOD_EVENT_BT_CONNECTION_UPDATE = 17,
  JXQIPOD_EVENT_EAP_DATAGRAM = 18,
  JXQIPOD_EVENT_LOCATION_INFORMATION = 19,
  JXQIPOD_EVENT_PLAYING_APP = 20,
  JXQIPOD_EVENT_TELEPHONY_CALLSTATE_INFORMATION = 21,
  JXQIPOD_EVENT_VEHICLE_STATUS_UPDATE = 22,
  JXQIPOD_EVENT_WIFI_INFORMATION = 23,
  JXQIPOD_EVENT_TELEPHONY_UPDATE = 24,
  JXQIPOD_EVENT_TRACK_IS_AUDIOBOOK = 25,
  // Has the value of the enumerator before it, so the type alone does not tell the two apart and
  // one switch cannot list both as cases.
  JXQIPOD_EVENT_TRACK_CONTAINS_VIDEO = 25,
  JXQIPOD_EVENT_SHUFFLE_MODE_CHANGED = 26,
  JXQIPOD_EVENT_REPEAT_MODE_CHANGED = 27,
  JXQIPOD_EVENT_DISCONNECTED_HOSTMODE = 28,
  JXQIPOD_EVENT_ROLE_SWITCHED = 29,
  JXQIPOD_EVENT_TELEPHONY_VCARD_INFORMATION = 30,
  JXQIPOD_EVENT_DEVICE_NAME = 31,
  JXQIPOD_EVENT_WIRELESS_CARPLAY_UPDATE = 32,
  // The highest value in the list. An array indexed by event type needs 34 entries to include it,
  // counting index 0.
  JXQIPOD_EVENT_UNKNOWN = 33,
};

// These are mode numbers, not flags, and 0 is a real mode. Compare by name instead of testing for
// non-zero.
#define JXQIPOD_TRANSPORT_USB_DEVICE_MODE 0
#define JXQIPOD_TRANSPORT_USB_HOST_MODE 1
#define JXQIPOD_TRANSPORT_BLUETOOTH 2
#define JXQIPOD_TRANSPORT_CARPLAY 3
// Stands apart from the category enum further down, whose values run from 1 to 11, so 0 collides
// with none of them.
#define JXQIPOD_CATEGORY_TOP 0
// Of the playback, shuffle and repeat states, just the zero one has a name here. Comparing with
// these tells stopped or off from everything else and no more.
#define JXQIPOD_PLAY_STATE_STOPPED 0
#define JXQIPOD_SHUFFLE_OFF 0
#define JXQIPOD_REPEAT_OFF 0
#define JXQIPOD_HIERARCHY_AUDIO 1
#define JXQIPOD_HIERARCHY_VIDEO 2
// Keys choose a preference, while the PREFVAL names below are values for one. The two sets
// overlap, as 0 is both a key and a value, so a call that swaps them compiles without complaint.
#define JXQIPOD_PREFKEY_VIDEOOUT 0
#define JXQIPOD_PREFKEY_VIDEOCONNECTION 8
#define JXQIPOD_PREFKEY_SUBTITLE 12
#define JXQIPOD_PREFVAL_VIDEOOUT_OFF 0
#define JXQIPOD_PREFVAL_UNKNOWN 255
// Plain numbers, not bits: 3 equals 1 | 2 but names a kind of its own, so they cannot be combined
// into a mask.
#define JXQIPOD_LOCATION_NONE 0
#define JXQIPOD_LOCATION_GLOBAL_POSITIONING_SYSTEM_FIX_DATA 1
#define JXQIPOD_LOCATION_RECOMMENDED_MIN_GPS_TRANSIT_DATA 2
#define JXQIPOD_LOCATION_GPS_SATELLITES_IN_VIEW 3
// The lingo numbers are 0, 2, 3 and 4, while a name with a further suffix is a single option bit
// of that lingo. The same bit differs from lingo to lingo: 4 is the NTSC signal here, video media
// controls for the simple remote and nested playlists for the extended lingo. Keep a mask together
// with the lingo it came from.
#define JXQIPOD_GENERAL_LINGO 0
#define JXQIPOD_GENERAL_LINGO_LINE_OUT_USAGE 1
#define JXQIPOD_GENERAL_LINGO_VIDEO_OUTPUT 2
#define JXQIPOD_GENERAL_LINGO_NTSC_VIDEO_SIGNAL 4
#define JXQIPOD_GENERAL_LINGO_PAL_VIDEO_SIGNAL 8
#define JXQIPOD_GENERAL_LINGO_COMPOSITE_VIDEO_CONNECTION 16
#define JXQIPOD_GENERAL_LINGO_S_VIDEO_VIDEO_CONNECTION 32
#define JXQIPOD_GENERAL_LINGO_COMPONENT_VIDEO_CONNECTION 64
#define JXQIPOD_GENERAL_LINGO_CLOSED_CAPTIONING 128
// The two ratios are separate bits, so a mask can hold both: 0x100 | 0x200 = 0x300. Test each with
// & rather than comparing the whole word.
#define JXQIPOD_GENERAL_LINGO_VIDEO_ASPECT_4_3 0x100
#define JXQIPOD_GENERAL_LINGO_VIDEO_ASPECT_16_9 0x200
#define JXQIPOD_GENERAL_LINGO_VIDEO_SUBTITLES 0x400
#define JXQIPOD_GENERAL_LINGO_VIDEO_ALTERNATE_AUDIO_CHANNEL 0x800
// The named bits are not contiguous: 0x1000 is passed over just before this one. A loop that
// shifts a bit along will meet positions without a name.
#define JXQIPOD_GENERAL_LINGO_COMMUNICATION_WITH_IOS_APP 0x2000
#define JXQIPOD_GENERAL_LINGO_APPLE_DEVIC_NOTIF 0x4000
#define JXQIPOD_GENERAL_LINGO_PAUSE_ON_POWER_REMOVAL_PREF 0x80000
#define JXQIPOD_GENERAL_LINGO_RESTRICTED_IDPS_HANDLING 0x800000
#define JXQIPOD_GENERAL_LINGO_REQUEST_APP_LAUNCH 0x1000000
#define JXQIPOD_GENERAL_LINGO_SUPPORTS_ANALOG_DIGITAL_AUDIO_SWC 0x4000000
#define JXQIPOD_GENERAL_LINGO_USB_HOST_INVOKED_BY_HW 0x8000000
#define JXQIPOD_GENERAL_LINGO_USB_HOST_DIGITAL_AUDIO_OUT 0x10000000
#define JXQIPOD_GENERAL_LINGO_USB_HOST_DIGITAL_AUDIO_IN 0x20000000
// The highest named bit, and still a positive 32-bit int. The next one, 0x80000000, would not be,
// so keep option words in an unsigned type.
#define JXQIPOD_GENERAL_LINGO_USB_HOST_NOT_MAX_CURRENT_DRAW 0x40000000
#define JXQIPOD_SIMPLE_REMOTE_LINGO 2
#define JXQIPOD_SIMPLE_REMOTE_LINGO_CONTEXT_CONTROLS 1
#define JXQIPOD_SIMPLE_REMOTE_LINGO_AUDIO_MEDIA_CONTROLS 2
#define JXQIPOD_SIMPLE_REMOTE_LINGO_VIDEO_MEDIA_CONTROLS 4
#define JXQIPOD_SIMPLE_REMOTE_LINGO_IMAGE_MEDIA_CONTROLS 8
#define JXQIPOD_SIMPLE_REMOTE_LINGO_SPORTS_MEDIA_CONTROLS 16
#define JXQIPOD_SIMPLE_REMOTE_LINGO_CAMERA_MEDIA_CONTROLS 0x100
#define JXQIPOD_SIMPLE_REMOTE_LINGO_USB_HID_COMMANDS 0x200
#define JXQIPOD_SIMPLE_REMOTE_LINGO_VOICE_OVER_CONTROLS 0x400
#define JXQIPOD_SIMPLE_REMOTE_LINGO_VOICE_OVER_PREFERENCES 0x800
#define JXQIPOD_SIMPLE_REMOTE_LINGO_VOICE_ASSISITVE_TOUCH 0x1000
#define JXQIPOD_DISPLAY_REMOTE_LINGO 3
#define JXQIPOD_DISPLAY_REMOTE_LINGO_UI_VOL_CONTROL 1
#define JXQIPOD_DISPLAY_REMOTE_LINGO_ABS_VOL_CONTROL 2
#define JXQIPOD_DISPLAY_REMOTE_LINGO_GENIUS_PLAYLIST 4
#define JXQIPOD_EXTENDED_LINGO 4
#define JXQIPOD_EXTENDED_LINGO_VIDEO_BROWSING 1
#define JXQIPOD_EXTENDED_LINGO_GET_TRACK_INFO_COMMANDS 2
#define JXQIPOD_EXTENDED_LINGO_NESTED_PLAYLISTS 4
#define JXQIPOD_EXTENDED_LINGO_GENIUS_PLAYLIST_CREATE_REFRESH 8
#define JXQIPOD_EXTENDED_LINGO_SET_DISPLAY_IMAGE 16
#define JXQIPOD_EXTENDED_LINGO_LIST_CATEGORIES 32
#define JXQIPOD_EXTENDED_LINGO_SUPPORTS_PLAY_PAUSE 64
#define JXQIPOD_EXTENDED_LINGO_SUPPORTS_UID_BASED_COMANDS 128

/* A request to send (data: the value tree) or a received packet (data: payload copy). */
typedef struct _IPodClientPacket {
  // Ties a reply to its request. With 16 bits the numbers must repeat after at most 65535
  // requests, so an id identifies a request only for a while.
  uint16_t transfer_id;
  uint16_t opcode;
  // For a received packet this counts the payload bytes. It can be 0 with no payload allocated, so
  // look at it before reading the data.
  uint32_t length;
  // What this points at decides how it is read and released. A tree is read with the serialize_
  // getters and freed with serialize_free(), whereas a payload is raw bytes that unserialize()
  // must decode first. The void pointer lets a mix-up compile.
  void* data;
  // There is one pair of links per packet, so a packet can sit in just one list at a time. Unlink
  // it before it joins another list or is freed.
  struct _IPodClientPacket* prev;
  struct _IPodClientPacket* next;
} _IPodClientPacket;

typedef struct jxq_ipod_client jxq_ipod_client;

// Unlike the handle, this layout is visible to applications, so adding or moving a field means
// rebuilding them. Assigning one event to another copies the data pointer and not the tree, after
// which both refer to the same nodes.
typedef struct jxq_ipod_event {
  uint32_t type;
  uint16_t session;
  // Stored inline, with room for 255 characters and the terminator. Code that fills it has to
  // bound the copy to the array.
  char serial[256];
  // Holds the details of the event. The serialize_ getters accept null: a missing key gives a null
  // node, and that reads as 0. Code that must tell an absent number from a stored zero has to look
  // at the node first.
  serialize_value* data;
} jxq_ipod_event;

// The user_data given at registration comes back as the last argument. It is a bare pointer, so
// whatever it refers to must outlive the registration.
typedef void (*jxq_ipod_event_callback)(jxq_ipod_client* client, jxq_ipod_event* event,
                                        void* user_data);
// Compare transaction_id with the value the asynchronous call returned to find the request being
// answered. With several requests under way, replies cannot be told apart by the callback alone.
typedef void (*jxq_ipod_reply_callback)(jxq_ipod_client* client, uint16_t transaction_id,
                                        int result, const char* error, void* user_data);

// None without memory.
_IPodClientPacket* jxq_ipod_packet_new(void);
// Counterpart of jxq_ipod_packet_new(). The reply fuzz target stores a malloc() block in data and
// leaves the payload to this call, so do not free it separately.
void jxq_ipod_packet_free(_IPodClientPacket* packet);

/* Connection and handle. */
jxq_ipod_client* jxq_ipod_connect(const char* address);
void jxq_ipod_close(jxq_ipod_client* client);
int jxq_ipod_reconnect(jxq_ipod_client* client);
int jxq_ipod_fd(jxq_ipod_client* client);
int jxq_ipod_is_remote(jxq_ipod_client* client);
int jxq_ipod_is_ready(jxq_ipod_client* client);
int jxq_ipod_is_session_opened(jxq_ipod_client* client);
int jxq_ipod_current_session(jxq_ipod_client* client);
void jxq_ipod_set_read_timeout(jxq_ipod_client* client, int seconds, int second_value);
// Events and replies are registered separately, each with its own user_data. An application that
// wants both has to make both calls.
void jxq_ipod_set_event_cb(jxq_ipod_client* client, jxq_ipod_event_callback cb, void* user_data);
void jxq_ipod_set_reply_cb(jxq_ipod_client* client, jxq_ipod_reply_callback cb, void* user_data);
// Starts (start non-zero) or stops and joins the event thread: 0, or -1
// when the thread cannot be started (the error message says so).
int jxq_ipod_set_loopthread(jxq_ipod_client* client, int start);
void jxq_ipod_events_iterate(jxq_ipod_client* client);
// A second call on the same thread ends the life of the first result. Copy the message if it is
// needed beyond that, for example to pass it to another thread.
const char* jxq_ipod_get_error_message(jxq_ipod_client* client);
// Returns the three version levels through its pointers. It has C linkage and lacks the library's
// prefix, so no other global C function in the program may bear this name.
void getReleaseVersion(int* level0, int* level1, int* level2);

/* Packets. */
int safesend(int fd, const void* buffer, int length);
int jxq_ipod_receive(jxq_ipod_client* client);
int jxq_ipod_read(jxq_ipod_client* client);
int jxq_ipod_send_packet(jxq_ipod_client* client, _IPodClientPacket* packet);
// The id parameter is 16 bits wide while requests return an int, so check that result first. A 0
// stands for a refused request, and a -1 would quietly arrive here as 65535.
_IPodClientPacket* jxq_ipod_wait_for_tid(jxq_ipod_client* client, uint16_t transaction_id);
_IPodClientPacket* jxq_ipod_wait_for_tid_ex(jxq_ipod_client* client, uint16_t transaction_id);
void jxq_ipod_pending_event(jxq_ipod_client* client);

/* Session requests. */
int jxq_ipod_send_hello(jxq_ipod_client* client);
int jxq_ipod_keep_alive(jxq_ipod_client* client);
int jxq_ipod_keep_alive_sync(jxq_ipod_client* client);
int jxq_ipod_notify_attached(jxq_ipod_client* client);
int jxq_ipod_open_session(jxq_ipod_client* client, int device_index);
int jxq_ipod_open_session_sync(jxq_ipod_client* client, int device_index);
int jxq_ipod_close_session(jxq_ipod_client* client);
int jxq_ipod_close_session_sync(jxq_ipod_client* client);

/* Names. */
const char* get_function_string(int code);
const char* get_event_string(int code);
// Takes a mask, not an event code: as a mask, 5 means bits 0 and 2, not
// JXQIPOD_EVENT_MODE_CHANGED.
const char* get_device_event_string(uint32_t mask);

/* Event accessors. */
uint32_t jxq_ipod_event_type(const jxq_ipod_event* event);
const char* jxq_ipod_event_get_serial(const jxq_ipod_event* event);
const char* jxq_ipod_event_connected_serial(const jxq_ipod_event* event);
const char* jxq_ipod_event_disconnected_serial(const jxq_ipod_event* event);
int jxq_ipod_event_mode_changed(const jxq_ipod_event* event);
int jxq_ipod_event_time_position(const jxq_ipod_event* event);
int jxq_ipod_event_get_media_lib_update_progress(const jxq_ipod_event* event);
const char* jxq_ipod_event_bluetooth_status(const jxq_ipod_event* event);
int jxq_ipod_event_eap_datagram_session_id(const jxq_ipod_event* event);
int jxq_ipod_event_eap_datagram_protocol_index(const jxq_ipod_event* event);
// A datagram is binary and may contain zero bytes, so its size comes through `length`. String
// functions cannot be used on the result.
const void* jxq_ipod_event_eap_datagram_data(const jxq_ipod_event* event, uint32_t* length);
int jxq_ipod_event_location_information_state(const jxq_ipod_event* event);
int jxq_ipod_event_location_supported_NMEA(const jxq_ipod_event* event);
const char* jxq_ipod_event_get_playing_app(const jxq_ipod_event* event);
const char* jxq_ipod_event_telephony_callstate_remote_id(const jxq_ipod_event* event);
const char* jxq_ipod_event_telephony_callstate_display_name(const jxq_ipod_event* event);
const char* jxq_ipod_event_telephony_callstate_call_uuid(const jxq_ipod_event* event);
const char* jxq_ipod_event_telephony_callstate_address_book_id(const jxq_ipod_event* event);
const char* jxq_ipod_event_telephony_callstate_label(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_callstate_status(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_callstate_direction(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_callstate_service(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_callstate_is_conferenced(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_callstate_conference_group(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_callstate_disconnect_reason(const jxq_ipod_event* event);
int jxq_ipod_event_vehicle_status_update_is_started(const jxq_ipod_event* event);
int jxq_ipod_event_vehicle_status_update_night_mode(const jxq_ipod_event* event);
int jxq_ipod_event_vehicle_status_update_range(const jxq_ipod_event* event);
int jxq_ipod_event_vehicle_status_update_outside_temperature(const jxq_ipod_event* event);
int jxq_ipod_event_vehicle_status_update_inside_temperature(const jxq_ipod_event* event);
int jxq_ipod_event_vehicle_status_update_range_warning(const jxq_ipod_event* event);
int jxq_ipod_event_wifi_information_status(const jxq_ipod_event* event);
int jxq_ipod_event_wifi_information_type(const jxq_ipod_event* event);
int jxq_ipod_event_wifi_information_ssid(const jxq_ipod_event* event, const char** ssid);
// Hands out the passphrase in clear. The value-tree dump hides the entry stored under exactly that
// key, but a caller that prints this text itself gets no such masking.
int jxq_ipod_event_wifi_information_passphrase(const jxq_ipod_event* event,
                                               const char** passphrase);
const char* jxq_ipod_event_telephony_update_carrier_name(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_strength(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_registration_status(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_airplane_mode(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_cellular_supported(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_telephony_enabled(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_facetime_audio_enabled(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_facetime_video_enabled(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_mute_status(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_current_call_count(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_new_voicemail_count(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_initiate_call_available(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_end_and_accept_available(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_hold_and_accept_available(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_swap_available(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_merge_available(const jxq_ipod_event* event);
int jxq_ipod_event_telephony_update_hold_available(const jxq_ipod_event* event);
int jxq_ipod_event_shuffle_status(const jxq_ipod_event* event);
int jxq_ipod_event_role_switched(const jxq_ipod_event* event);
int jxq_ipod_event_wireless_carplay_update_status(const jxq_ipod_event* event);
// None without memory (an event whose data cannot be copied has none).
jxq_ipod_event* jxq_ipod_event_clone_data(const jxq_ipod_event* event);
void jxq_ipod_event_free(jxq_ipod_event* event);
void jxq_ipod_event_free_data(jxq_ipod_event* event);

/* Device list. */
int jxq_ipod_device_count(jxq_ipod_client* client);
const char* jxq_ipod_device_name(jxq_ipod_client* client);
// Another serial read on this thread replaces the previous one. To compare the serials of two
// devices, copy the first before asking for the second.
const char* jxq_ipod_device_serial(jxq_ipod_client* client, int index);
int jxq_ipod_device_transport_mode(jxq_ipod_client* client, int index);
int jxq_ipod_device_usb_bus(jxq_ipod_client* client, int index);
int jxq_ipod_device_usb_address(jxq_ipod_client* client, int index);
int jxq_ipod_device_rfcomm_id(jxq_ipod_client* client, int index);
int jxq_ipod_device_used(jxq_ipod_client* client, int index);
int jxq_ipod_device_is_extended(jxq_ipod_client* client, int index);
int jxq_ipod_device_protocol(jxq_ipod_client* client, int index);

/* Categories of the music database. */
enum {
  JXQIPOD_CATEGORY_PLAYLIST = 1,
  JXQIPOD_CATEGORY_ARTIST = 2,
  JXQIPOD_CATEGORY_ALBUM = 3,
  JXQIPOD_CATEGORY_GENRE = 4,
  JXQIPOD_CATEGORY_TRACK = 5,
  JXQIPOD_CATEGORY_COMPOSER = 6,
  JXQIPOD_CATEGORY_AUDIOBOOK = 7,
  JXQIPOD_CATEGORY_PODCAST = 8,
  JXQIPOD_CATEGORY_NESTED_PLAYLIST = 9,
  JXQIPOD_CATEGORY_GENIUS_MIXES = 10,
  JXQIPOD_CATEGORY_ITUNES_U = 11,
};

/* Request conventions: every asynchronous form answers the transaction id
 * (0 when refused), every _sync form the decoded result or -1. */
#define JXQIPOD_DECLARE_REQUEST(name)          \
  int jxq_ipod_##name(jxq_ipod_client* client); \
  int jxq_ipod_##name##_sync(jxq_ipod_client* client);
// For requests with one int argument: set_track becomes jxq_ipod_set_track(client, value) and
// jxq_ipod_set_track_sync(client, value). The argument is called value for every request, so its
// meaning has to come from the request's name.
#define JXQIPOD_DECLARE_REQUEST_INT(name)                  \
  int jxq_ipod_##name(jxq_ipod_client* client, int value); \
  int jxq_ipod_##name##_sync(jxq_ipod_client* client, int value);
// The form with two int arguments. As both have the same type, swapped arguments compile, so check
// the order at each call.
#define JXQIPOD_DECLARE_REQUEST_INT2(name)                        \
  int jxq_ipod_##name(jxq_ipod_client* client, int a, int b); \
  int jxq_ipod_##name##_sync(jxq_ipod_client* client, int a, int b);

// Expands to jxq_ipod_play() and jxq_ipod_play_sync(). Names made by these macros are not spelled
// out in the header, so search for the part after the prefix. A use takes no semicolon because the
// macro already ends with one.
JXQIPOD_DECLARE_REQUEST(play)
JXQIPOD_DECLARE_REQUEST(playpause)
JXQIPOD_DECLARE_REQUEST(stop)
JXQIPOD_DECLARE_REQUEST(pause)
JXQIPOD_DECLARE_REQUEST(next_track)
JXQIPOD_DECLARE_REQUEST(prev_track)
JXQIPOD_DECLARE_REQUEST(mute)
JXQIPOD_DECLARE_REQUEST(inc)
JXQIPOD_DECLARE_REQUEST(dec)
JXQIPOD_DECLARE_REQUEST(start_device_audio_info)
JXQIPOD_DECLARE_REQUEST(stop_device_audio_info)
JXQIPOD_DECLARE_REQUEST(start_tracking_dec)
JXQIPOD_DECLARE_REQUEST(start_tracking_inc)
JXQIPOD_DECLARE_REQUEST(start_tracking_normal)
JXQIPOD_DECLARE_REQUEST(start_ffw)
JXQIPOD_DECLARE_REQUEST(start_rew)
JXQIPOD_DECLARE_REQUEST(stop_ffwrew)
JXQIPOD_DECLARE_REQUEST(voice_command)
JXQIPOD_DECLARE_REQUEST(promote)
JXQIPOD_DECLARE_REQUEST(demote)
JXQIPOD_DECLARE_REQUEST(add_to_cart)
JXQIPOD_DECLARE_REQUEST_INT(set_position)
JXQIPOD_DECLARE_REQUEST_INT(set_track)
JXQIPOD_DECLARE_REQUEST(get_current_track_index)
JXQIPOD_DECLARE_REQUEST_INT(set_shuffle)
int jxq_ipod_get_shuffle(jxq_ipod_client* client);
// The macro makes two names per request, but this one has a third with a leading underscore, so
// the three are declared by hand. Repeat state, chapter index and chapter count follow the same
// pattern.
int jxq_ipod_get_shuffle_sync(jxq_ipod_client* client);
int _jxq_ipod_get_shuffle_sync(jxq_ipod_client* client);
JXQIPOD_DECLARE_REQUEST_INT(set_repeat)
int jxq_ipod_get_repeat(jxq_ipod_client* client);
int jxq_ipod_get_repeat_sync(jxq_ipod_client* client);
int _jxq_ipod_get_repeat_sync(jxq_ipod_client* client);
JXQIPOD_DECLARE_REQUEST_INT(set_category)
JXQIPOD_DECLARE_REQUEST_INT(set_hierarchy)
int jxq_ipod_select_db(jxq_ipod_client* client, int record_index, int category);
// The record comes before the category. Both are ints, so a call with the two swapped compiles and
// asks for something else.
int jxq_ipod_select_db_sync(jxq_ipod_client* client, int record_index, int category);
JXQIPOD_DECLARE_REQUEST_INT2(set_ipod_preference)
JXQIPOD_DECLARE_REQUEST_INT(get_ipod_preference)
JXQIPOD_DECLARE_REQUEST_INT2(set_preference)
JXQIPOD_DECLARE_REQUEST_INT(get_preference)
JXQIPOD_DECLARE_REQUEST(write_tag)
JXQIPOD_DECLARE_REQUEST_INT(set_statechange)
JXQIPOD_DECLARE_REQUEST(enter_videooutmode)
JXQIPOD_DECLARE_REQUEST(exit_videooutmode)
JXQIPOD_DECLARE_REQUEST_INT(get_videooutoptions)
JXQIPOD_DECLARE_REQUEST_INT(set_videooutoptions)
JXQIPOD_DECLARE_REQUEST_INT(navigate_videoout)
JXQIPOD_DECLARE_REQUEST(get_mode)
int jxq_ipod_launchapplication(jxq_ipod_client* client, const char* app);
int jxq_ipod_launchapplication_sync(jxq_ipod_client* client, const char* app);
JXQIPOD_DECLARE_REQUEST_INT(simple_contextbutton)
JXQIPOD_DECLARE_REQUEST_INT(simple_videobutton)
JXQIPOD_DECLARE_REQUEST_INT(simple_audiobutton)
JXQIPOD_DECLARE_REQUEST_INT(simple_radiobutton)
JXQIPOD_DECLARE_REQUEST_INT(simple_camerabutton)
int jxq_ipod_prepare_uid_list(jxq_ipod_client* client, int a, int b, int length,
                              const void* bytes);
// Here the length precedes the bytes, the reverse of jxq_ipod_send_eap_datagram_sync(). It is also
// a signed int, so check the range of a size_t before passing it.
int jxq_ipod_prepare_uid_list_sync(jxq_ipod_client* client, int a, int b, int length,
                                   const void* bytes);
// The [8] states the size, but the compiler treats the parameter as a plain pointer and does not
// enforce it: the caller must supply eight readable bytes. jxq_ipod_track_artwork_by_uid() takes a
// uint64_t instead, so the two forms are not interchangeable.
int jxq_ipod_play_uid_list(jxq_ipod_client* client, const uint8_t uid[8]);
int jxq_ipod_play_uid_list_sync(jxq_ipod_client* client, const uint8_t uid[8]);
JXQIPOD_DECLARE_REQUEST_INT(set_video_delay)
JXQIPOD_DECLARE_REQUEST_INT(set_available_current)
JXQIPOD_DECLARE_REQUEST_INT(set_internal_battery_charging_state)
int jxq_ipod_rotation_input(jxq_ipod_client* client, uint32_t a, uint32_t b, uint32_t c,
                            uint8_t d, uint8_t e, uint8_t f, uint16_t g, uint16_t h);
// Arguments are narrowed to these widths without an error: 300 passed for a uint8_t arrives as 44
// (300 - 256). Check wider values before the call.
int jxq_ipod_rotation_input_sync(jxq_ipod_client* client, uint32_t a, uint32_t b, uint32_t c,
                                 uint8_t d, uint8_t e, uint8_t f, uint16_t g, uint16_t h);
JXQIPOD_DECLARE_REQUEST(request_wifi_connection_info)
int jxq_ipod_voiceover_event(jxq_ipod_client* client, uint32_t a, uint32_t b, uint32_t c,
                             uint8_t d, uint8_t e, uint8_t f, const char* text);
int jxq_ipod_voiceover_event_sync(jxq_ipod_client* client, uint32_t a, uint32_t b, uint32_t c,
                                  uint8_t d, uint8_t e, uint8_t f, const char* text);
JXQIPOD_DECLARE_REQUEST_INT2(set_voiceover_parameter)
JXQIPOD_DECLARE_REQUEST_INT(set_voiceover_context)
int jxq_ipod_register_descriptor(jxq_ipod_client* client, uint32_t a, uint32_t b, uint32_t c,
                                 uint8_t d, uint8_t e);
int jxq_ipod_register_descriptor_sync(jxq_ipod_client* client, uint32_t a, uint32_t b,
                                      uint32_t c, uint8_t d, uint8_t e);
int jxq_ipod_ipod_hid_report(jxq_ipod_client* client, int a, int b, int c);
int jxq_ipod_ipod_hid_report_sync(jxq_ipod_client* client, int a, int b, int c);
JXQIPOD_DECLARE_REQUEST_INT(unregister_descriptor)
JXQIPOD_DECLARE_REQUEST_INT2(create_genius_playlist)
JXQIPOD_DECLARE_REQUEST_INT(refresh_genius_playlist)
JXQIPOD_DECLARE_REQUEST_INT(send_bluetooth_component_information)
JXQIPOD_DECLARE_REQUEST(start_bt_connection_updates)
JXQIPOD_DECLARE_REQUEST(stop_bt_connection_updates)
int jxq_ipod_send_eap_datagram(jxq_ipod_client* client, int session_id, const void* bytes,
                               uint32_t length);
// The length counts bytes from the pointer, so zeros inside a datagram are allowed. The location
// request below takes terminated text instead.
int jxq_ipod_send_eap_datagram_sync(jxq_ipod_client* client, int session_id, const void* bytes,
                                    uint32_t length);
int jxq_ipod_send_location_information(jxq_ipod_client* client, const char* text);
int jxq_ipod_send_location_information_sync(jxq_ipod_client* client, const char* text);
JXQIPOD_DECLARE_REQUEST_INT2(set_current_eqprofile_index)
JXQIPOD_DECLARE_REQUEST_INT2(set_sound_check_state)
JXQIPOD_DECLARE_REQUEST_INT(start_telephony_callstate_information)
JXQIPOD_DECLARE_REQUEST(stop_telephony_callstate_information)
int jxq_ipod_send_vehicle_status_update(jxq_ipod_client* client, uint32_t a, uint32_t b,
                                        uint32_t c, int16_t d, uint8_t e);
// `d` is the signed one of the five numbers and can carry values below zero. In the others a -1
// would turn into the largest value of the type, such as 4294967295 for a uint32_t.
int jxq_ipod_send_vehicle_status_update_sync(jxq_ipod_client* client, uint32_t a, uint32_t b,
                                             uint32_t c, int16_t d, uint8_t e);
JXQIPOD_DECLARE_REQUEST(start_telephony_update)
JXQIPOD_DECLARE_REQUEST(stop_telephony_update)
int jxq_ipod_get_chapter_index(jxq_ipod_client* client);
int jxq_ipod_get_chapter_index_sync(jxq_ipod_client* client);
int _jxq_ipod_get_chapter_index_sync(jxq_ipod_client* client);
int jxq_ipod_get_chapter_count(jxq_ipod_client* client);
int jxq_ipod_get_chapter_count_sync(jxq_ipod_client* client);
int _jxq_ipod_get_chapter_count_sync(jxq_ipod_client* client);
JXQIPOD_DECLARE_REQUEST_INT(set_current_playing_track_chapter)

/* Fixed operations without the ready gate. */
serialize_value* jxq_ipod_health_examine(jxq_ipod_client* client, const char* text,
                                         serialize_value* extra);
// ssid and passphrase are neighbouring texts, so swapping them compiles. The value-tree dump masks
// a passphrase by its hash key and not by its content, so a tree carrying one must use that exact
// key to keep it out of a log.
int jxq_ipod_send_accessory_wifi_configuration_information(jxq_ipod_client* client,
                                                           const char* ssid,
                                                           const char* passphrase,
                                                           int security_type, int channel);

/* Track, playback and artwork information. */
JXQIPOD_DECLARE_REQUEST(current_track_info)
JXQIPOD_DECLARE_REQUEST(current_track_sample_rate)
JXQIPOD_DECLARE_REQUEST(current_track_is_audiobook)
JXQIPOD_DECLARE_REQUEST(current_track_contains_video)
JXQIPOD_DECLARE_REQUEST_INT(current_track_artwork)
JXQIPOD_DECLARE_REQUEST_INT2(current_track_pos_artwork)
int jxq_ipod_current_track_artwork_times(jxq_ipod_client* client, int kind);
// There are two results, so both come back through pointers: the array of times and the number of
// entries in it.
int jxq_ipod_current_track_artwork_times_sync(jxq_ipod_client* client, int kind, int** times,
                                              int* count);
JXQIPOD_DECLARE_REQUEST(get_play_state)
JXQIPOD_DECLARE_REQUEST(device_current_draw)
JXQIPOD_DECLARE_REQUEST(device_charge_if_power)
JXQIPOD_DECLARE_REQUEST(get_color_display_image_limits)
JXQIPOD_DECLARE_REQUEST_INT(get_current_playing_track_chapter_play_status)
int jxq_ipod_track_artwork_by_uid(jxq_ipod_client* client, uint64_t uid);
int jxq_ipod_track_artwork_by_uid_sync(jxq_ipod_client* client, uint64_t uid);
int jxq_ipod_get_media_library_unique_id(jxq_ipod_client* client);
// The text goes into the caller's buffer, so `size` must be the buffer's real size, with room for
// the terminator.
int jxq_ipod_get_media_library_unique_id_sync(jxq_ipod_client* client, char* buffer, int size);

const char* jxq_ipod_current_track_title(jxq_ipod_client* client);
// Like its neighbours, this reads what earlier replies left in the handle, so the matching request
// has to be answered before the value means anything.
const char* jxq_ipod_current_track_chapter(jxq_ipod_client* client);
const char* jxq_ipod_current_track_artist(jxq_ipod_client* client);
const char* jxq_ipod_current_track_album(jxq_ipod_client* client);
const char* jxq_ipod_current_track_artwork_name(jxq_ipod_client* client);
const char* jxq_ipod_last_known_librevision(jxq_ipod_client* client);
void jxq_ipod_set_last_known_librevision(jxq_ipod_client* client, const char* revision);
void jxq_ipod_free_last_known_librevision(jxq_ipod_client* client);
int jxq_ipod_current_track_length(jxq_ipod_client* client);
int jxq_ipod_current_track_position(jxq_ipod_client* client);
int jxq_ipod_current_track_state(jxq_ipod_client* client);
int jxq_ipod_current_track_timestamp(jxq_ipod_client* client);
int jxq_ipod_current_track_timestamp_usec(jxq_ipod_client* client);
int jxq_ipod_current_track_has_artwork(jxq_ipod_client* client);
int jxq_ipod_current_track_has_chapters(jxq_ipod_client* client);
int jxq_ipod_current_number_of_tracks(jxq_ipod_client* client);
int jxq_ipod_current_track_index(jxq_ipod_client* client);
int jxq_ipod_current_chapter_index(jxq_ipod_client* client);
int jxq_ipod_current_chapter_count(jxq_ipod_client* client);
int jxq_ipod_current_chapter_length(jxq_ipod_client* client);
int jxq_ipod_current_chapter_position(jxq_ipod_client* client);
int jxq_ipod_current_sample_rate(jxq_ipod_client* client);
int jxq_ipod_init_state(jxq_ipod_client* client);
int jxq_ipod_current_shuffle_state(jxq_ipod_client* client);
int jxq_ipod_current_repeat_state(jxq_ipod_client* client);
const char* jxq_ipod_playing_app(jxq_ipod_client* client);
int jxq_ipod_get_color_display_image_limits_maxImageWidth(jxq_ipod_client* client);
int jxq_ipod_get_color_display_image_limits_maxImageHeigh(jxq_ipod_client* client);
int jxq_ipod_get_color_display_image_limits_pixelFormat(jxq_ipod_client* client);
uint16_t jxq_ipod_current_track_artwork_width(jxq_ipod_client* client);
uint16_t jxq_ipod_current_track_artwork_height(jxq_ipod_client* client);
// Step from one row to the next by this value and not by width times pixel size, since image rows
// may be padded.
uint16_t jxq_ipod_current_track_artwork_rowstride(jxq_ipod_client* client);
uint8_t jxq_ipod_current_track_artwork_pixel_format(jxq_ipod_client* client);
// Each byte below this length has to be readable in the artwork buffer. The reply fuzz target
// holds the client to that by reading every 97th byte and then the last one, at length - 1.
uint32_t jxq_ipod_current_track_artwork_length(jxq_ipod_client* client);
// Binary image data without a terminator, to be used together with
// jxq_ipod_current_track_artwork_length(). Check the pointer first, as a handle need not hold any
// artwork.
const void* jxq_ipod_current_track_artwork_data(jxq_ipod_client* client);

/* Database browsing, track lists and collections. */
const char* jxq_ipod_category_to_string(int category);
int jxq_ipod_string_to_category(const char* name);
int jxq_ipod_get_category(jxq_ipod_client* client);
int jxq_ipod_record_count(jxq_ipod_client* client);
// Asks for a window of records, which lets a long list be fetched in parts. The texts are then
// read one by one with jxq_ipod_record().
int jxq_ipod_get_records(jxq_ipod_client* client, int start, int count);
int jxq_ipod_get_records_sync(jxq_ipod_client* client, int start, int count);
// Has to cope with any index: the reply fuzz target calls it with values from -128 to 127, whether
// or not a reply has left records in the handle.
const char* jxq_ipod_record(jxq_ipod_client* client, int index);
JXQIPOD_DECLARE_REQUEST_INT(indexed_track_info)
JXQIPOD_DECLARE_REQUEST_INT(get_db_itunes_info)
int jxq_ipod_get_db_track_info(jxq_ipod_client* client, int start, int count, int mask);
int jxq_ipod_get_db_track_info_sync(jxq_ipod_client* client, int start, int count, int mask);
int jxq_ipod_get_pb_track_info(jxq_ipod_client* client, int start, int count, int mask);
// The db and pb requests have the same shape but fill separate lists in the handle, so read the
// result with the getter of the same kind.
int jxq_ipod_get_pb_track_info_sync(jxq_ipod_client* client, int start, int count, int mask);
// The list stays the property of the handle. Read it with the functions below and do not pass it
// to serialize_free().
serialize_value* jxq_ipod_get_result_db_track_info(jxq_ipod_client* client);
serialize_value* jxq_ipod_get_result_pb_track_info(jxq_ipod_client* client);
const uint8_t* jxq_ipod_get_result_db_device_uid(jxq_ipod_client* client);
const uint8_t* jxq_ipod_get_result_db_last_sync_time(jxq_ipod_client* client);
int jxq_ipod_get_result_db_itunes_info_count(jxq_ipod_client* client);
// This and the readers after it take the list instead of the handle, so one set of functions
// serves both the db and the pb result.
int jxq_ipod_get_result_db_track_info_count(const serialize_value* list);
int jxq_ipod_get_result_db_track_info_capability(const serialize_value* list, int index,
                                                 int* out);
// The reply fuzz target calls this reader, and those for duration and uid, on both lists, also
// when the reply filled neither and with negative indexes. A null list and an index out of range
// must therefore be handled inside.
int jxq_ipod_get_result_db_track_info_name(const serialize_value* list, int index,
                                           const char** out);
int jxq_ipod_get_result_db_track_info_artist(const serialize_value* list, int index,
                                             const char** out);
int jxq_ipod_get_result_db_track_info_album(const serialize_value* list, int index,
                                            const char** out);
int jxq_ipod_get_result_db_track_info_genre(const serialize_value* list, int index,
                                            const char** out);
int jxq_ipod_get_result_db_track_info_composer(const serialize_value* list, int index,
                                               const char** out);
int jxq_ipod_get_result_db_track_info_duration(const serialize_value* list, int index, int* out);
// Gives the uid as bytes, while jxq_ipod_media_lib_get_track_uid() gives a uint64_t. Do not cast
// one pointer to the other, since byte order and alignment may not agree.
int jxq_ipod_get_result_db_track_info_uid(const serialize_value* list, int index,
                                          const uint8_t** out);
// The names in this group start with jxq_play_ and not jxq_ipod_, which matters when searching.
// `count` is the number of uids, not their size in bytes: three uids mean 3, not 24.
int jxq_play_items(jxq_ipod_client* client, const uint64_t* uids, int count, int start_index);
int jxq_play_items_sync(jxq_ipod_client* client, const uint64_t* uids, int count,
                        int start_index);
// A collection is named by one 64-bit id together with its type. Do not hold the id in an int on
// the way, or its upper half is lost.
int jxq_play_collection(jxq_ipod_client* client, uint64_t collection_id, int collection_type,
                        uint32_t start_index, const char* media_library_id);
int jxq_play_collection_sync(jxq_ipod_client* client, uint64_t collection_id,
                             int collection_type, uint32_t start_index,
                             const char* media_library_id);
int jxq_ipod_set_update_items(jxq_ipod_client* client, const char* second_id,
                              const char* media_library_id, const void* list, int length);
int jxq_ipod_set_update_items_sync(jxq_ipod_client* client, const char* second_id,
                                   const char* media_library_id, const void* list, int length);
int jxq_ipod_start_library_update(jxq_ipod_client* client, const char* text);
int jxq_ipod_start_library_update_sync(jxq_ipod_client* client, const char* text);
int jxq_ipod_stop_library_update(jxq_ipod_client* client, const char* text);
int jxq_ipod_stop_library_update_sync(jxq_ipod_client* client, const char* text);
int jxq_ipod_resume_library_update(jxq_ipod_client* client, const char* a, const char* b);
int jxq_ipod_resume_library_update_sync(jxq_ipod_client* client, const char* a, const char* b);
JXQIPOD_DECLARE_REQUEST_INT2(is_genius_availablefortrack)
int jxq_ipod_get_playlist_info(jxq_ipod_client* client, int a, int b);
int jxq_ipod_get_playlist_info_sync(jxq_ipod_client* client, int a, int b, uint8_t* data);
int jxq_ipod_get_collection_identifier(jxq_ipod_client* client, const char* category, int index);
// The result is a text, so the -1 of the int forms does not apply. The text is the calling
// thread's copy, to be used or duplicated before the next collection id is read.
const char* jxq_ipod_get_collection_identifier_sync(jxq_ipod_client* client,
                                                    const char* category, int index);

/* Device queries. */
JXQIPOD_DECLARE_REQUEST_INT(get_voiceover_parameter)
JXQIPOD_DECLARE_REQUEST_INT(get_current_voiceover_itemproperty)
JXQIPOD_DECLARE_REQUEST_INT(request_lingo_version)
int jxq_ipod_get_lingo_options(jxq_ipod_client* client, int lingo);
// The result is unsigned, so a -1 would show as 2^64 - 1 and a test for less than zero can never
// be true. Storing the result in an int would cut off the upper 32 bits.
uint64_t jxq_ipod_get_lingo_options_sync(jxq_ipod_client* client, int lingo);
JXQIPOD_DECLARE_REQUEST_INT(localization_info)
int jxq_ipod_bt_connection_status(jxq_ipod_client* client);
char* jxq_ipod_bt_connection_status_sync(jxq_ipod_client* client);
JXQIPOD_DECLARE_REQUEST(get_current_eqprofile_index)
JXQIPOD_DECLARE_REQUEST(get_num_eqprofiles)
int jxq_ipod_get_indexed_eqprofile_name(jxq_ipod_client* client, int index);
int jxq_ipod_get_indexed_eqprofile_name_sync(jxq_ipod_client* client, int index, char* name);
int jxq_ipod_get_power_battery_state(jxq_ipod_client* client);
// State and level come back through the pointers, as one int result could not carry both.
int jxq_ipod_get_power_battery_state_sync(jxq_ipod_client* client, int* state, int* level);
JXQIPOD_DECLARE_REQUEST(get_sound_check_state)
JXQIPOD_DECLARE_REQUEST_INT2(device_power_source_update)
int jxq_ipod_voiceover_item_current_index(jxq_ipod_client* client, int type);
int jxq_ipod_voiceover_item_last_index(jxq_ipod_client* client, int type);
const char* jxq_ipod_voiceover_item_name(jxq_ipod_client* client, int type);
int jxq_ipod_voiceover_item_topleft_x(jxq_ipod_client* client);
int jxq_ipod_voiceover_item_topleft_y(jxq_ipod_client* client);
int jxq_ipod_voiceover_item_bottomright_x(jxq_ipod_client* client);
int jxq_ipod_voiceover_item_bottomright_y(jxq_ipod_client* client);
int jxq_ipod_get_result_lingo_version_major(jxq_ipod_client* client);
int jxq_ipod_get_result_lingo_version_minor(jxq_ipod_client* client);
const char* jxq_ipod_get_result_lingo_version(jxq_ipod_client* client);
const char* jxq_ipod_current_localization_info(jxq_ipod_client* client, int type);

/* Daemon configuration (no ready gate). Values have at most 255 characters;
 * the _sync reader's buffer holds JXQIPOD_CONFIG_VALUE_SIZE bytes. */
#define JXQIPOD_CONFIG_VALUE_SIZE 256
// The limit on values follows from the reader: 255 characters and a terminator fill its 256-byte
// buffer, so a longer value could not be read back whole.
int jxq_ipod_set_config(jxq_ipod_client* client, const char* key, const char* value);
int jxq_ipod_set_config_sync(jxq_ipod_client* client, const char* key, const char* value);
int jxq_ipod_get_config(jxq_ipod_client* client, const char* key);
int jxq_ipod_get_config_sync(jxq_ipod_client* client, const char* key, char* buffer);

/* Media-library selection model: a path of category and item levels turned
 * into database requests (iAP1) or path requests (iAP2). Arrays of texts are
 * NULL-terminated and the caller's (free each text, then the array). */
#define JXQIPOD_MEDIA_LIB_MAX_DEPTH 127
int jxq_ipod_count_items_current_category(jxq_ipod_client* client);
int jxq_ipod_count_items_current_category_sync(jxq_ipod_client* client);
int jxq_ipod_get_items_current_category(jxq_ipod_client* client, int start, int count);
// No count comes back, so the null entry at the end is the only sign of the length. Freeing the
// texts is right here but not for the identifier arrays below, whose texts are the handle's.
char** jxq_ipod_get_items_current_category_sync(jxq_ipod_client* client, int start, int count);
int jxq_ipod_count_item_identifiers_current_filter(jxq_ipod_client* client);
int jxq_ipod_count_item_identifiers_current_filter_sync(jxq_ipod_client* client);
int jxq_ipod_get_items_identifier_current_filter(jxq_ipod_client* client, int start, int count,
                                                 int mask);
/* The texts belong to the handle until the next such reply; free only the array. */
char** jxq_ipod_get_item_identifiers_current_filter_sync(jxq_ipod_client* client, int start,
                                                         int count, int mask);
// The media_lib calls work on a path kept in the handle, so their order matters: reset, choose a
// category, list its items, choose one by index, then go deeper or play. JXQIPOD_HIERARCHY_AUDIO
// and JXQIPOD_HIERARCHY_VIDEO name the hierarchies.
int jxq_ipod_media_lib_reset_selection(jxq_ipod_client* client, int hierarchy);
int jxq_ipod_media_lib_get_current_selection_count(jxq_ipod_client* client);
char** jxq_ipod_media_lib_get_current_selection(jxq_ipod_client* client);
int jxq_ipod_media_lib_get_current_selection_start_index(jxq_ipod_client* client);
int jxq_ipod_media_lib_get_categories_count(jxq_ipod_client* client);
char** jxq_ipod_media_lib_get_categories(jxq_ipod_client* client);
int jxq_ipod_media_lib_select_category(jxq_ipod_client* client, int category);
int jxq_ipod_media_lib_get_items_count(jxq_ipod_client* client);
char** jxq_ipod_media_lib_get_items(jxq_ipod_client* client, int start, int count);
int jxq_ipod_media_lib_select_item(jxq_ipod_client* client, int index);
int jxq_ipod_media_lib_undo_selection(jxq_ipod_client* client, int keep);
int jxq_ipod_media_lib_play_current_selection(jxq_ipod_client* client, int index);
int jxq_ipod_media_lib_play_items(jxq_ipod_client* client, const uint64_t* uids, int count,
                                  int start_index);
/* iAP1: the database track list (the handle's); iAP2: an identifier array (free the array). */
void* jxq_ipod_media_lib_get_tracks_info(jxq_ipod_client* client, int mask, int start, int count);
// `list` must be what jxq_ipod_media_lib_get_tracks_info() returned for this same client. Its real
// type differs by protocol, a value tree for iAP1 and an identifier array for iAP2, and as a void
// pointer it gives the compiler no way to catch a wrong one.
int jxq_ipod_media_lib_get_track_uid(jxq_ipod_client* client, void* list, int index,
                                     uint64_t* out);
// Writes an int64_t, whereas jxq_ipod_get_result_db_track_info_duration() writes an int. The
// variable must match the function, or the store would spill into neighbouring memory or leave
// half of the variable unset.
int jxq_ipod_media_lib_get_track_duration(jxq_ipod_client* client, void* list, int index,
                                          int64_t* out);
// Writes a char pointer where the db readers write a const one, so the two families need different
// variables for `out`.
int jxq_ipod_media_lib_get_track_name(jxq_ipod_client* client, void* list, int index, char** out);
int jxq_ipod_media_lib_get_track_artist(jxq_ipod_client* client, void* list, int index,
                                        char** out);
int jxq_ipod_media_lib_get_track_album(jxq_ipod_client* client, void* list, int index, char** out);
// Read all wanted fields while the list is still valid: for iAP2 before the array is freed, for
// iAP1 before another reply replaces the handle's list.
int jxq_ipod_media_lib_get_track_genre(jxq_ipod_client* client, void* list, int index, char** out);

#ifdef __cplusplus
}
#endif
