/*
 * Defines the numbers and plain C records that an application, the service and the transport
 * exchange; nothing here runs. A payload record goes into the data area of an AAP_CommRequest
 * under its request code, and the AAP_CommResponse that comes back carries a type derived from
 * that code and a status. In the other direction an AAP_CommEvent holds an event code and a
 * payload such as AAP_SessionInfo, which the application receives through a slot of
 * AAP_CallbackList. Codes are stored as uint32_t and gaps in payload records are spelled out as
 * reserved bytes, so the assertions at the end can pin the layout for C and C++ alike.
 */
#ifndef AAP_TYPES_H
#define AAP_TYPES_H
/*
 * Projection API vocabulary: request, event, state, stream and status codes,
 * the application's callback table and the records that cross the function
 * API. Records that travel as request payloads have fixed sizes and offsets
 * (checked at the end of this file); records holding pointers live only in
 * memory.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------- statuses */

#define AAP_SUCCESS 0x0u
/* The same bits read as int32_t are -1. Status values here are unsigned, so a test such as status
   < 0 never holds; compare for equality instead. */
#define AAP_FAILURE 0xFFFFFFFFu
/* Status numbers are not unique across fields: 0x100 is also AAP_DEV_DISCONNECTED, and 0x101 is
   also AAP_DEV_CONNECTED and the transport's AAP_TRANS_INVALID. Know which field or function a
   value came from before naming it. */
#define AAP_ERR_INVALID_HANDLE 0x100u
#define AAP_ERR_INVALID_PARAMS 0x101u
#define AAP_ERR_OS_RESOURCE 0x102u
#define AAP_ERR_NO_MEMORY 0x103u
#define AAP_ERR_NO_RESPONSE 0x106u
#define AAP_ERR_INVALID_SESSION 0x108u
#define AAP_ERR_BUSY 0x109u
#define AAP_ERR_NOT_INITIALIZED 0x10Bu
#define AAP_ERR_NOT_ALLOWED 0x10Cu
#define AAP_ERR_SERVICE_NOT_RUNNING 0x10Du
#define AAP_ERR_BUFFER_FULL 0x115u
#define AAP_ERR_DATA_TOO_LARGE 0x116u
#define AAP_ERR_ALREADY_STARTED 0x117u
#define AAP_ERR_VERSION_MISMATCH 0x119u
#define AAP_ERR_TOO_MANY_DEVICES 0x126u
/* The XML reader reports a mismatched or unopened end tag as 0x701, not 0x700, so a caller must
   handle both to catch broken markup. */
#define AAP_XML_ERROR_INVALID_TAG 0x700u
#define AAP_INVALID_XML_FILE 0x701u

/* ---------------------------------------------------------- request codes */

typedef uint32_t AAP_ReqType;
/* The enum only names values. Records store the uint32_t above, which keeps the field at 4 bytes
   whatever size a compiler gives the enum, but also means that no compiler checks an assigned
   number against this list. */
enum {
  E_AAP_REQ_INVALID = 0,
  E_AAP_REQ_CREATE_SESSION = 0x2000,
  E_AAP_REQ_START_SESSION = 0x2001,
  E_AAP_REQ_STOP_SESSION = 0x2002,
  E_AAP_REQ_DESTROY_SESSION = 0x2003,
  E_AAP_REQ_AAP_SUPPORTED_DEV = 0x2004,
  E_AAP_REQ_READY_TO_SWITCH = 0x2005,
  E_AAP_REQ_SET_ATTRIBUTES = 0x2006,
  E_AAP_REQ_SET_CERT_VERIFICATION_TIME = 0x2007,
  E_AAP_REQ_DEV_CONN_STATUS = 0x2008,
  E_AAP_REQ_SEND_TOUCH = 0x2009,
  E_AAP_REQ_SEND_KEY_INPUT = 0x200A,
  E_AAP_REQ_SET_STREAM_FOCUS = 0x200B,
  E_AAP_REQ_AUDIO_SETUP_NOTI = 0x200C,
  E_AAP_REQ_SEND_VEHICLE_DATA = 0x200D,
  E_AAP_REQ_SEND_ACTION = 0x200E,
  E_AAP_REQ_SEND_VEC_DATA = 0x200F,
  E_AAP_REQ_BT_AUTH_DATA = 0x2010,
  E_AAP_REQ_BT_ON_PAIR = 0x2011,
  E_AAP_REQ_CALL_AVAILABLE = 0x2012,
  E_AAP_REQ_NOTIFICATION_TEXT = 0x2013,
  E_AAP_REQ_ACTIVITY_DATA = 0x2014,
  E_AAP_REQ_NATIVE_APP_ACT = 0x2015,
  E_AAP_REQ_MEDIA_BROWSE = 0x2016,
  E_AAP_REQ_GET_XML_CONFIGURATION = 0x2017,
  E_AAP_REQ_SET_EXTENDED_ATTRIBUTES = 0x2018,
  E_AAP_REQ_UPDATE_PLAYER_INFO = 0x2019,
  /* The codes run without a gap from 0x2000 to here, and renumbering one also moves its response
     type. The next value, 0x201B, would be answered with 0x301B, the type that also answers codes
     out of range. */
  E_AAP_REQ_UPDATE_TOUCHPAD_SENS = 0x201A
};
/* The answer to request c carries the response type c + this. */
#define AAP_RESPONSE_TYPE_OFFSET 0x1000u

/* ------------------------------------------------------------ event codes */

typedef uint32_t AAP_EventType;
/* One number range, 1 to 22, whatever the prefix or suffix of the name. The code is what tells a
   receiver how to read the untyped payload of AAP_CommEvent. */
enum {
  E_AAP_EVENT_INVALID = 0,
  E_AAP_EVENT_SESSION_STATUS = 1,
  E_AAP_NOTIFICATION_CB = 2,
  E_AAP_BT_PAIRING_REQ_CB = 3,
  E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB = 4,
  E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB = 5,
  E_AAP_EVENT_MEDIA_BROWSING_CB = 6,
  E_AAP_EVENT_PH_STATUS_CB = 7,
  E_AAP_EVENT_PROJECTION = 8,
  E_AAP_EVENT_AUDIO_STATE = 9,
  E_AAP_EVENT_STREAM_REQUEST = 10,
  E_AAP_EVENT_VEC_DATA_CB = 11,
  E_AAP_EVENT_NAV_DATA_CB = 12,
  E_AAP_NATIVE_APP_EVENT = 13,
  E_AAP_EVENT_DEVICE_READY = 14,
  E_AAP_TRANS_COMM_ERROR = 15,
  E_AAP_EVENT_ERROR = 16,
  E_AAP_HAS_STOPPED = 17,
  E_AAP_BATTERY_STATUS_CB = 18,
  E_AAP_CAR_CONNECTED_DEVICE_REQ_CB = 19,
  E_AAP_USER_SWITCH_REQ_CB = 20,
  E_AAP_BT_AUTH_STATUS_CB = 21,
  E_AAP_EVENT_BUGREPORT_REQ = 22
};

/* --------------------------------------------------------- session states */

typedef uint32_t AAP_SessionStatus;
/* 0 is not a session state, so a zero-filled AAP_SessionInfo reads as invalid and not as
   disconnected, which is 0x300. */
enum {
  AAP_SESSION_STATE_INVALID = 0,
  AAP_SESSION_STATE_DISCONNECTED = 0x300,
  AAP_SESSION_STATE_CONNECTING = 0x301,
  AAP_SESSION_STATE_CONNECTED = 0x302
};
/* Carried by session-status events without being states. */
#define AAP_SESSION_STATUS_LOW_WIFI_SIGNAL 0x303u
/* 0x303 and 0x304 arrive in the same field as the real states. A handler that keeps
   AAP_SessionInfo.state as the current state must filter them out first, or a connected session
   would seem to have left 0x302. */
#define AAP_SESSION_STATUS_WIFI_TCP_CONNECTED 0x304u

/* ----------------------------------------------- streams and their focus */

typedef uint32_t AAP_StreamType;
/* Streams, focus requests and focus states use separate ranges (0xA00, 0x800 and 0x900), so a
   value passed in the wrong place can be recognised by its number. 0xA01 to 0xA07 are the audio
   streams. */
enum {
  AAP_STREAM_NONE = 0,
  AAP_STREAM_VIDEO = 0xA00,
  AAP_AUDIO_STREAM = 0xA01,
  AAP_AUDIO_STREAM_GUIDANCE = 0xA02,
  AAP_AUDIO_STREAM_MEDIA = 0xA03,
  AAP_AUDIO_STREAM_SYSTEM = 0xA04,
  AAP_AUDIO_STREAM_VOICE = 0xA05,
  AAP_AUDIO_STREAM_MICROPHONE = 0xA06,
  AAP_AUDIO_STREAM_LEGACY_IN_CALL = 0xA07,
  AAP_STREAM_NAVIGATION = 0xA08
};

typedef uint32_t AAP_StreamRequest;
/* A request is not yet a state: the application gets one of these through stream_request_cb, while
   the focus it sets with AAP_StreamFocusReq is a 0x900 value. Audio uses 0x800 to 0x803, video
   0x804 to 0x806 and navigation 0x807 and 0x808. */
enum {
  AAP_STREAM_FOCUS_REQ_NONE = 0,
  AAP_AUDIO_STREAM_FOCUS_REQ_GAIN = 0x800,
  AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT = 0x801,
  AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT_MAY_DUCK = 0x802,
  AAP_AUDIO_STREAM_FOCUS_REQ_LOSS = 0x803,
  AAP_VIDEO_STREAM_FOCUS_REQ_GAIN = 0x804,
  AAP_VIDEO_STREAM_FOCUS_REQ_LOSS = 0x805,
  AAP_VIDEO_STREAM_FOCUS_REQ_LOSS_TRANSIENT = 0x806,
  AAP_NAVIGATION_STREAM_FOCUS_REQ_GAIN = 0x807,
  AAP_NAVIGATION_STREAM_FOCUS_REQ_LOSS = 0x808
};

/* Both names are the same uint32_t, so mixing them compiles without a diagnostic. They also share
   the enum: 0x900 to 0x906 are for audio, 0x907 to 0x909 for video and the last two for
   navigation, so a state must suit the stream type passed with it. */
typedef uint32_t AAP_StreamState;
typedef uint32_t AAP_AudioState;
enum {
  AAP_STREAM_STATE_NONE = 0,
  AAP_AUDIO_STATE_GAIN = 0x900,
  AAP_AUDIO_STATE_GAIN_TRANSIENT = 0x901,
  AAP_AUDIO_STATE_GAIN_TRANSIENT_GUIDANCE_ONLY = 0x902,
  AAP_AUDIO_STATE_GAIN_MEDIA_ONLY = 0x903,
  AAP_AUDIO_STATE_LOSS_TRANSIENT_CAN_DUCK = 0x904,
  AAP_AUDIO_STATE_LOSS = 0x905,
  AAP_AUDIO_STATE_LOSS_TRANSIENT = 0x906,
  AAP_VIDEO_STATE_PROJECTION = 0x907,
  AAP_VIDEO_STATE_NATIVE = 0x908,
  AAP_VIDEO_STATE_NATIVE_TRANSIENT = 0x909,
  AAP_NAVIGATION_STATE_PROJECTION = 0x90A,
  AAP_NAVIGATION_STATE_NATIVE = 0x90B
};

/* ---------------------------------------------- devices and switching */

/* 1 to 10; 1: the head unit is ready to switch. */
typedef uint32_t AAP_DevSwitchStatus;
#define AAP_DEV_SWITCH_READY 1u

/* The values equal AAP_TRANS_DEV_USB and AAP_TRANS_DEV_WIFI of the transport. 0 is neither, so a
   zero-filled device record names no type. */
#define AAP_DEVICE_TYPE_USB 1u
#define AAP_DEVICE_TYPE_WIFI 2u
#define AAP_DEV_DISCONNECTED 0x100u
#define AAP_DEV_CONNECTED 0x101u

/* Fixes the size of AAP_SupportedDevList: 4 + 15 * 136 = 2044, and the 4 flag and reserved bytes
   bring it to 2048. Another entry would fail the layout checks. */
#define AAP_MAX_SUPPORTED_DEVICES 15u

typedef uint32_t AAP_WifiSecurityMode;

/* Key event kinds. */
#define AAP_KEY_EVENT_NORMAL 0xE00u
#define AAP_KEY_EVENT_LONG_PRESS 0xE01u
#define AAP_KEY_EVENT_RELATIVE 0xE02u
#define AAP_KEY_EVENT_ABSOLUTE 0xE03u

/* Action targets. */
#define AAP_ACTION_TARGET_MEDIA 0xB00u
#define AAP_ACTION_TARGET_PHONE 0xB01u
typedef uint32_t AAP_ActionType;

/* ------------------------------------------------------------ records */

typedef struct AAP_Version {
  uint16_t sdk_major;
  uint16_t sdk_minor;
  uint16_t sdk_patch;
  /* The three texts take 5 + 5 + 6 = 16 bytes, so build_year falls on the even offset 22 without
     padding. */
  char core_major[5];
  char core_minor[5];
  char core_patch[6];
  uint16_t build_year;
  uint16_t build_month;
  uint16_t build_day;
} AAP_Version;

typedef struct AAP_WifiInfo {
  char ip_address[128];
  uint32_t port;
  char bssid[128];
  char ssid[128];
  char password[256]; /* never logged */
  AAP_WifiSecurityMode security_mode;
  /* The array below has room for 10 entries, so bound this count by 10 before looping over them. */
  uint32_t num_channels;
  int32_t channels[10];
} AAP_WifiInfo;

typedef struct AAP_CreateSessionReq {
  char config_file[256]; /* empty: no configuration file */
  char sdk_version[128];
  /* Embedded whole at offset 384, so any growth of AAP_WifiInfo enlarges this payload too: 384 +
     692 = 1076. */
  AAP_WifiInfo wifi_info;
} AAP_CreateSessionReq;

typedef struct AAP_DeviceInfo {
  /* The type comes first here but last in AAP_TransDeviceInfo, and the ids and texts are in
     another order too. Go through aap_trans_device_info_from; a cast or a plain memory copy
     between the two would mix up the fields. */
  uint32_t device_type; /* 1 USB, 2 Wi-Fi */
  char device_name[64];
  char serial[64];
  uint16_t vendor_id;
  uint16_t product_id;
} AAP_DeviceInfo;

/* Scheduling of one session thread; 0 to 2 are "THREAD_201" to "THREAD_203". */
typedef struct AAP_ThreadConfig {
  uint8_t priority_set;
  /* Stands where the compiler would otherwise pad before the 4-byte field, so no unnamed bytes are
     copied along with the record. */
  uint8_t reserved0[3];
  int32_t priority;
  uint32_t policy; /* 1 or 2 */
  uint8_t affinity_set;
  uint8_t reserved1[3];
  int32_t affinity;
} AAP_ThreadConfig;

/* The transport's own record holds only three such entries. Changing this count moves probe_only
   in AAP_StartInfo, now at 156 + 7 * 20 = 296. */
#define AAP_NUM_THREAD_CONFIGS 7
typedef struct AAP_ConfigParams {
  AAP_ThreadConfig threads[AAP_NUM_THREAD_CONFIGS];
} AAP_ConfigParams;

typedef struct AAP_StartInfo {
  /* An integer and not a pointer, so the record keeps its layout in 32-bit and 64-bit builds. */
  uint64_t native_window;
  uint8_t reserved0[8];
  uint8_t auto_video_start;
  uint8_t session_byte; /* copied into the session, no further effect */
  uint8_t reserved1[2];
  AAP_DeviceInfo device;
  AAP_ConfigParams config;
  uint8_t probe_only;
  /* Fills the record from 297 to 304, a multiple of 8, so the 64-bit first field causes no hidden
     padding at the end. */
  uint8_t reserved2[7];
} AAP_StartInfo;

typedef struct AAP_SupportedDevList {
  /* Check this against 15 before indexing: a larger count would run past devices into the flags
     and beyond the record. */
  uint32_t num_devices; /* at most 15 */
  AAP_DeviceInfo devices[AAP_MAX_SUPPORTED_DEVICES];
  uint8_t unsolicited;
  uint8_t second_list;
  uint8_t reserved[2];
} AAP_SupportedDevList;

typedef struct AAP_DevConnStatus {
  uint32_t status; /* 0x100 or 0x101 */
  AAP_DeviceInfo device;
} AAP_DevConnStatus;

#define AAP_MAX_TOUCH_POINTERS 10
typedef struct AAP_TouchEvent {
  uint32_t device_type; /* AAP_InputDevType: 1 touch screen, 2 touch pad */
  uint32_t num_pointers; /* 1 to 10 */
  /* Entries with the same index in x, y and pointer_ids belong to one pointer; with num_pointers
     2, indexes 0 and 1 are in use. */
  uint32_t x[AAP_MAX_TOUCH_POINTERS];
  uint32_t y[AAP_MAX_TOUCH_POINTERS];
  uint32_t pointer_ids[AAP_MAX_TOUCH_POINTERS];
  uint32_t action; /* 1 to 5 */
  uint32_t action_index;
} AAP_TouchEvent;

typedef struct AAP_KeyEvent {
  uint32_t kind; /* AAP_KEY_EVENT_* */
  uint32_t key_code;
  /* Both members start at offset 8, and kind decides which one is valid. Writing state sets one of
     the four bytes, so value must not be read after it. */
  union {
    uint8_t state; /* normal keys: 1 pressed */
    int32_t value; /* long press, relative delta, absolute value */
  } u;
  uint32_t meta_state; /* normal keys */
} AAP_KeyEvent;

/* Payload of SET_STREAM_FOCUS. */
typedef struct AAP_StreamFocusReq {
  AAP_StreamType stream_type;
  AAP_StreamState stream_state;
  uint8_t unsolicited;
  uint8_t reserved[3];
} AAP_StreamFocusReq;

/* Payload of AUDIO_SETUP_NOTI. */
typedef struct AAP_AudioSetupReq {
  AAP_StreamType stream_type;
  uint8_t ready;
  uint8_t reserved[3];
} AAP_AudioSetupReq;

/* Payload of SEND_VEHICLE_DATA; the data holds at most 3991 bytes. */
#define AAP_VEHICLE_DATA_MAX 3991u
typedef struct AAP_VehicleDataMsg {
  uint32_t sensor_type;
  uint32_t length;
  /* One byte longer than AAP_VEHICLE_DATA_MAX allows; 8 + 3992 gives a record of 4000 bytes with
     no padding at the end. */
  uint8_t data[3992];
} AAP_VehicleDataMsg;

/* Argument of aap_send_vehicle_data; memory only. */
typedef struct AAP_VehicleDataReq {
  /* A pointer has no meaning in a flat message, so the bytes it refers to have to travel inside
     AAP_VehicleDataMsg.data, and length must respect that record's limit. */
  uint32_t sensor_type;
  void* data;
  uint32_t length;
} AAP_VehicleDataReq;

typedef struct AAP_ActionComm {
  uint32_t target; /* AAP_ACTION_TARGET_* */
  AAP_ActionType action;
  /* Nothing inside the union tells path from phone; the reader has to decide by the fields before
     it. path sets the size at 256 bytes, of which phone covers 50. */
  union {
    char path[256];
    struct {
      char caller_number[20];
      char caller_id[30];
    } phone;
  } u;
  /* 264 is the two 4-byte fields plus the 256-byte union. If the union changes size, this number
     must change with it to keep the record at 2048 bytes. */
  uint8_t reserved[2048 - 264];
} AAP_ActionComm;

typedef struct AAP_BtAuthDataReq {
  char auth_data[256];
  /* Read this many bytes, at most 256, and do not search for a NUL: a full auth_data has no room
     for one. */
  uint32_t auth_data_len;
  int32_t pairing_type; /* 4 to 7 */
} AAP_BtAuthDataReq;

typedef struct AAP_BtReadyToPairDataReq {
  uint8_t ready;
} AAP_BtReadyToPairDataReq;

typedef struct AAP_CallAvailability {
  uint8_t available;
} AAP_CallAvailability;

typedef struct AAP_GetMediaInfo {
  uint32_t start_index;
  char media_path[256];
  uint8_t album_art;
  uint8_t reserved[3];
} AAP_GetMediaInfo;

typedef struct AAP_PlayerInfo {
  AAP_StreamType stream_type;
  /* Starts at offset 4 and is a byte array, so copy a native window in and out with memcpy; a cast
     to a pointer to an 8-byte type could be misaligned. */
  uint8_t info[1024]; /* for video the surface's native window */
  uint32_t info_len;
} AAP_PlayerInfo;

typedef struct AAP_TouchPadSensitivity {
  uint32_t sensitivity;
} AAP_TouchPadSensitivity;

/* Session-status event payload. */
typedef struct AAP_SessionInfo {
  uint32_t state;  /* AAP_SessionStatus, 0x303 or 0x304 */
  uint32_t reason; /* 0, a status code or a reason value */
  uint32_t icon_kind;
  /* Bytes used in icon; bound it by 2048 before copying. */
  uint32_t icon_len;
  uint8_t icon[2048];
  char text1[256]; /* first text of the phone's service discovery */
  char text2[256];
} AAP_SessionInfo;

/* ------------------------------------------------------------ messages */

#define AAP_MSG_FLAG_EVENT 0u
/* The event flag is 0, so a zero-filled request looks like an event until its sender sets one of
   the two flags below. */
#define AAP_MSG_FLAG_SYNC 2u
#define AAP_MSG_FLAG_ONE_WAY 10u

/* Header of every request, response and flat event message. */
typedef struct AAP_CommHeader {
  uint8_t flag;
  uint8_t reserved[3];
  uint32_t type;
  uint32_t session_id;
  uint32_t size; /* bytes of data that follow */
} AAP_CommHeader;

/* An event in memory; owns its payload (null when size is 0). */
typedef struct AAP_CommEvent {
  uint8_t flag;
  uint32_t type; /* AAP_EventType */
  uint32_t session_id;
  uint32_t size;
  /* Assigning the struct copies only this pointer, so after a copy just one of the two may release
     the payload. */
  void* payload;
} AAP_CommEvent;

/* A request message from the API to the service; zero-filled before use.
 * No payload exceeds the data area. */
#define AAP_REQ_DATA_MAX 15360u
typedef struct AAP_CommRequest {
  uint8_t flag; /* AAP_MSG_FLAG_SYNC or AAP_MSG_FLAG_ONE_WAY */
  uint8_t reserved[3];
  uint32_t type; /* request code */
  uint32_t session_id;
  uint32_t size; /* bytes of data used */
  /* Starts at offset 16, right after fields that match AAP_CommHeader one for one, so the start of
     a request can be read as that header. */
  uint8_t data[AAP_REQ_DATA_MAX];
} AAP_CommRequest;

/* The service's answer: type is the request code + 0x1000 (0x301B for a
 * code outside 0x2000 to 0x201B), status the dispatcher's result. */
#define AAP_RESP_DATA_MAX 3995u
typedef struct AAP_CommResponse {
  uint8_t flag; /* always AAP_MSG_FLAG_SYNC */
  uint8_t reserved[3];
  uint32_t type;
  uint32_t session_id;
  /* Sits at offset 12, where a request has its size; here size follows at 16 and data at 20. Read
     a response through this type to get the right fields. */
  uint32_t status;
  uint32_t size;
  uint8_t data[AAP_RESP_DATA_MAX];
  /* Brings 20 + 3995 = 4015 bytes up to 4016, a multiple of 4, so the end of the record has no
     hidden padding. */
  uint8_t reserved2[1];
} AAP_CommResponse;

/* ----------------------------------------------------- callback table */

/* Every slot is called with user_data first; results are ignored. Slots 1
 * to 4 are mandatory. Payload records of the pointer arguments other than
 * those declared here belong to the event thread. */
typedef struct AAP_CallbackList {
  int (*on_error_cb)(void* user_data, uint32_t error, const char* text /* 256 bytes */);
  int (*session_status_cb)(void* user_data, AAP_SessionInfo* info);
  int (*stream_request_cb)(void* user_data, AAP_StreamType type, AAP_StreamRequest request);
  int (*projection_status_cb)(void* user_data, uint32_t event, uint32_t value);
  int (*audio_state_cb)(void* user_data, AAP_StreamType type, AAP_StreamState state);
  int (*bt_pairing_req_cb)(void* user_data, void* pairing_request);
  int (*bt_auth_status_cb)(void* user_data, uint32_t* status);
  int (*media_data_cb)(void* user_data, void* media_browsing);
  int (*media_status_cb)(void* user_data, void* media_status);
  int (*phone_status_cb)(void* user_data, void* phone_status);
  int (*nav_status_cb)(void* user_data, void* nav_status);
  /* Slot 11 when on_error_cb is counted as 0. It and unused13 hold their places so that the
     callbacks after them keep their offsets; removing one would shift every later slot, user_data
     included. */
  void* unused11;
  int (*vendor_extension_cb)(void* user_data, uint8_t* data, uint32_t length);
  void* unused13;
  int (*bug_report_req_cb)(void* user_data, uint64_t value);
  int (*battery_status_cb)(void* user_data, void* battery_status);
  int (*car_connected_dev_req_cb)(void* user_data);
  int (*prepare_device_for_switch_req_cb)(void* user_data, AAP_DeviceInfo* device);
  /* Last entry, after 18 slots. It is handed back as the first argument of each callback, so what
     it points to must stay valid as long as callbacks can arrive. */
  void* user_data;
} AAP_CallbackList;

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------ layout checks */

#ifdef __cplusplus
#define AAP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* C11 keyword, used because plain C gets static_assert only through assert.h before C23. */
#define AAP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
/* The # turns the type name into text, so a failed check on AAP_KeyEvent stops the build with the
   message "AAP_KeyEvent size". */
#define AAP_CHECK_SIZE(type, n) AAP_STATIC_ASSERT(sizeof(type) == (n), #type " size")
/* Catches what the size check cannot: swapping two 4-byte fields leaves the size unchanged but
   moves both offsets. */
#define AAP_CHECK_OFFSET(type, field, n) \
  AAP_STATIC_ASSERT(offsetof(type, field) == (n), #type "." #field " offset")

/* When one of these fails, the record no longer has the layout its peers expect. Change the number
   only together with everything that reads or writes the record. */
AAP_CHECK_SIZE(AAP_WifiInfo, 692);
AAP_CHECK_OFFSET(AAP_WifiInfo, port, 128);
AAP_CHECK_OFFSET(AAP_WifiInfo, bssid, 132);
AAP_CHECK_OFFSET(AAP_WifiInfo, ssid, 260);
AAP_CHECK_OFFSET(AAP_WifiInfo, password, 388);
AAP_CHECK_OFFSET(AAP_WifiInfo, security_mode, 644);
AAP_CHECK_OFFSET(AAP_WifiInfo, num_channels, 648);
AAP_CHECK_OFFSET(AAP_WifiInfo, channels, 652);
AAP_CHECK_SIZE(AAP_CreateSessionReq, 1076);
AAP_CHECK_OFFSET(AAP_CreateSessionReq, sdk_version, 256);
AAP_CHECK_OFFSET(AAP_CreateSessionReq, wifi_info, 384);
AAP_CHECK_SIZE(AAP_DeviceInfo, 136);
AAP_CHECK_OFFSET(AAP_DeviceInfo, device_name, 4);
AAP_CHECK_OFFSET(AAP_DeviceInfo, serial, 68);
AAP_CHECK_OFFSET(AAP_DeviceInfo, vendor_id, 132);
AAP_CHECK_OFFSET(AAP_DeviceInfo, product_id, 134);
AAP_CHECK_SIZE(AAP_ThreadConfig, 20);
AAP_CHECK_OFFSET(AAP_ThreadConfig, priority, 4);
AAP_CHECK_OFFSET(AAP_ThreadConfig, policy, 8);
AAP_CHECK_OFFSET(AAP_ThreadConfig, affinity_set, 12);
AAP_CHECK_OFFSET(AAP_ThreadConfig, affinity, 16);
AAP_CHECK_SIZE(AAP_ConfigParams, 140);
AAP_CHECK_SIZE(AAP_StartInfo, 304);
AAP_CHECK_OFFSET(AAP_StartInfo, auto_video_start, 16);
AAP_CHECK_OFFSET(AAP_StartInfo, session_byte, 17);
AAP_CHECK_OFFSET(AAP_StartInfo, device, 20);
AAP_CHECK_OFFSET(AAP_StartInfo, config, 156);
AAP_CHECK_OFFSET(AAP_StartInfo, probe_only, 296);
AAP_CHECK_SIZE(AAP_SupportedDevList, 2048);
AAP_CHECK_OFFSET(AAP_SupportedDevList, devices, 4);
AAP_CHECK_OFFSET(AAP_SupportedDevList, unsolicited, 2044);
AAP_CHECK_OFFSET(AAP_SupportedDevList, second_list, 2045);
AAP_CHECK_SIZE(AAP_DevConnStatus, 140);
AAP_CHECK_OFFSET(AAP_DevConnStatus, device, 4);
AAP_CHECK_SIZE(AAP_TouchEvent, 136);
AAP_CHECK_OFFSET(AAP_TouchEvent, num_pointers, 4);
AAP_CHECK_OFFSET(AAP_TouchEvent, x, 8);
AAP_CHECK_OFFSET(AAP_TouchEvent, y, 48);
AAP_CHECK_OFFSET(AAP_TouchEvent, pointer_ids, 88);
AAP_CHECK_OFFSET(AAP_TouchEvent, action, 128);
AAP_CHECK_OFFSET(AAP_TouchEvent, action_index, 132);
AAP_CHECK_SIZE(AAP_KeyEvent, 16);
AAP_CHECK_OFFSET(AAP_KeyEvent, key_code, 4);
AAP_CHECK_OFFSET(AAP_KeyEvent, u, 8);
AAP_CHECK_OFFSET(AAP_KeyEvent, meta_state, 12);
AAP_CHECK_SIZE(AAP_StreamFocusReq, 12);
AAP_CHECK_OFFSET(AAP_StreamFocusReq, unsolicited, 8);
AAP_CHECK_SIZE(AAP_AudioSetupReq, 8);
AAP_CHECK_OFFSET(AAP_AudioSetupReq, ready, 4);
AAP_CHECK_SIZE(AAP_VehicleDataMsg, 4000);
AAP_CHECK_OFFSET(AAP_VehicleDataMsg, data, 8);
AAP_CHECK_SIZE(AAP_ActionComm, 2048);
AAP_CHECK_OFFSET(AAP_ActionComm, u, 8);
AAP_CHECK_OFFSET(AAP_ActionComm, reserved, 264);
AAP_CHECK_SIZE(AAP_BtAuthDataReq, 264);
AAP_CHECK_OFFSET(AAP_BtAuthDataReq, auth_data_len, 256);
AAP_CHECK_OFFSET(AAP_BtAuthDataReq, pairing_type, 260);
AAP_CHECK_SIZE(AAP_BtReadyToPairDataReq, 1);
AAP_CHECK_SIZE(AAP_CallAvailability, 1);
AAP_CHECK_SIZE(AAP_GetMediaInfo, 264);
AAP_CHECK_OFFSET(AAP_GetMediaInfo, media_path, 4);
AAP_CHECK_OFFSET(AAP_GetMediaInfo, album_art, 260);
AAP_CHECK_SIZE(AAP_PlayerInfo, 1032);
AAP_CHECK_OFFSET(AAP_PlayerInfo, info, 4);
AAP_CHECK_OFFSET(AAP_PlayerInfo, info_len, 1028);
AAP_CHECK_SIZE(AAP_TouchPadSensitivity, 4);
/* 16 bytes of numbers, the 2048-byte icon and two texts of 256 bytes. */
AAP_CHECK_SIZE(AAP_SessionInfo, 2576);
AAP_CHECK_OFFSET(AAP_SessionInfo, icon_len, 12);
AAP_CHECK_OFFSET(AAP_SessionInfo, icon, 16);
AAP_CHECK_OFFSET(AAP_SessionInfo, text1, 2064);
AAP_CHECK_OFFSET(AAP_SessionInfo, text2, 2320);
AAP_CHECK_SIZE(AAP_CommHeader, 16);
AAP_CHECK_OFFSET(AAP_CommHeader, type, 4);
AAP_CHECK_OFFSET(AAP_CommHeader, session_id, 8);
AAP_CHECK_OFFSET(AAP_CommHeader, size, 12);
AAP_CHECK_SIZE(AAP_CommRequest, 15376);
AAP_CHECK_OFFSET(AAP_CommRequest, type, 4);
AAP_CHECK_OFFSET(AAP_CommRequest, session_id, 8);
AAP_CHECK_OFFSET(AAP_CommRequest, size, 12);
AAP_CHECK_OFFSET(AAP_CommRequest, data, 16);
AAP_CHECK_SIZE(AAP_CommResponse, 4016);
AAP_CHECK_OFFSET(AAP_CommResponse, type, 4);
AAP_CHECK_OFFSET(AAP_CommResponse, session_id, 8);
AAP_CHECK_OFFSET(AAP_CommResponse, status, 12);
AAP_CHECK_OFFSET(AAP_CommResponse, size, 16);
AAP_CHECK_OFFSET(AAP_CommResponse, data, 20);
/* Counted in pointers because the table stays in memory: 152 bytes with 8-byte pointers, 76 with
   4-byte ones. */
AAP_CHECK_SIZE(AAP_CallbackList, 19 * sizeof(void*));
AAP_CHECK_OFFSET(AAP_CallbackList, user_data, 18 * sizeof(void*));

#endif /* AAP_TYPES_H */
