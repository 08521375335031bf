#ifndef AAP_API_H
#define AAP_API_H
/*
 * The projection function API of libprojcore: one session per process,
 * driven with the aap_* functions; its events reach the application on the
 * event thread "THREAD_701" through the slots of its AAP_CallbackList.
 *
 * The handle is a 32-bit word the application keeps and passes by address;
 * create writes a nonzero id into it (never an address) and destroy clears
 * it. Every function returns a status code of aap_types.h.
 *
 * Records handed to callbacks (and the text and byte pointers inside them)
 * are valid only during the call.
 */
#include <aap/aap_hu_attributes.h>
#include <aap/aap_types.h>
#include <aap/aap_vehicle_data.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------- advance controller records */

/* The phone asks to pair over Bluetooth (callback slot 5). */
typedef struct AAP_BtPairReqEvent {
  char phone_address[256]; /* NUL-terminated */
  int32_t pairing_type;    /* 4 to 7 */
} AAP_BtPairReqEvent;

/* The pairing's authentication result: 2 paired, 1 and 0 failures. */
typedef struct AAP_BtAuthStatusEvent {
  uint32_t status;
} AAP_BtAuthStatusEvent;

/* The phone's media playback status. */
typedef struct AAP_MediaPlaybackInfo {
  uint32_t state; /* 1 to 3, 0 unknown */
  char source[256];
  uint32_t duration;
  uint8_t shuffle;
  uint8_t repeat;
  uint8_t repeat_one;
  uint8_t reserved;
} AAP_MediaPlaybackInfo;

/* A media browsing node arrived: its type (0x300 root to 0x303 song). */
typedef struct AAP_MediaDataComm {
  uint32_t node_type;
} AAP_MediaDataComm;

/* ------------------------------------------------------ callback records */

/* Playback metadata (kind 1 of the media status); texts NUL-terminated,
 * null when their length is 0. */
typedef struct AAP_MediaMetadata {
  uint32_t song_len;
  char* song;
  uint32_t album_len;
  char* album;
  uint32_t artist_len;
  char* artist;
  uint32_t album_art_len;
  uint8_t* album_art;
  uint32_t playlist_len;
  char* playlist;
  uint32_t duration;
  int32_t rating;
} AAP_MediaMetadata;

#define AAP_MEDIA_STATUS_PLAYBACK_INFO 0u
#define AAP_MEDIA_STATUS_METADATA 1u

/* Argument of media_status_cb. */
typedef struct AAP_MediaStatus {
  uint8_t kind; /* AAP_MEDIA_STATUS_* */
  uint8_t reserved[3];
  union {
    AAP_MediaPlaybackInfo info;
    AAP_MediaMetadata metadata;
  } u;
} AAP_MediaStatus;

/* One call of the phone status; texts NUL-terminated, null when empty. */
typedef struct AAP_CallInfo {
  uint32_t call_state;
  uint32_t number_len;
  char* number;
  uint32_t caller_id_len;
  char* caller_id;
  uint32_t number_type_len;
  char* number_type;
  uint32_t thumbnail_len;
  uint8_t* thumbnail;
  uint32_t duration; /* seconds */
} AAP_CallInfo;

#define AAP_MAX_CALLS 5u

/* Argument of phone_status_cb. */
typedef struct AAP_PhoneStatusInfo {
  AAP_CallInfo calls[AAP_MAX_CALLS];
  uint32_t num_calls;
  uint32_t signal_strength;
} AAP_PhoneStatusInfo;

#define AAP_NAV_TYPE_STATUS 0x500u
#define AAP_NAV_TYPE_NEXT_TURN 0x501u
#define AAP_NAV_TYPE_TURN_DISTANCE 0x502u

/* Argument of nav_status_cb, by its type. */
typedef struct AAP_NavStatusInfo {
  uint32_t type; /* AAP_NAV_TYPE_* */
  union {
    struct {
      uint32_t status; /* 0 to 2 */
    } status;
    struct {
      char* road_name; /* NUL-terminated, null when empty */
      uint32_t road_name_len;
      uint32_t turn_side;
      uint32_t turn_event;
      uint8_t* turn_image; /* null when empty */
      uint32_t turn_image_len;
      uint32_t turn_angle;
      uint32_t turn_number;
    } next_turn;
    struct {
      uint32_t distance_meters;
      uint32_t time_seconds;
      uint32_t display_distance_e3;
      uint32_t distance_unit; /* 0 to 7 */
    } distance;
  } u;
} AAP_NavStatusInfo;

/* Argument of battery_status_cb. */
typedef struct AAP_BatteryStatus {
  int32_t battery_level;
  int32_t time_remaining;
  uint8_t battery_critical;
  uint8_t reserved[3];
} AAP_BatteryStatus;

/* Bytes of the media-browsing record handed to media_data_cb. */
#define AAP_MEDIA_BROWSE_DATA_SIZE 4311732u
/* Largest record aap_send_vec_data takes. */
#define AAP_VEC_DATA_MAX 0xFFFF4u
#define AAP_PLAYER_INFO_MAX 1024u

/* ------------------------------------------------------------ functions */

uint32_t aap_get_sdk_version(AAP_Version* psVersion);

/* Config file and Wi-Fi information may be null. */
uint32_t aap_create_session(const char* pcConfigFile, const AAP_WifiInfo* psWifiInfo,
                            const AAP_CallbackList* psCallbacks, uint32_t* pulHandle);
uint32_t aap_destroy_session(uint32_t* pulHandle);
uint32_t aap_start_session(uint32_t* pulHandle, const AAP_StartInfo* psStartInfo);
uint32_t aap_stop_session(uint32_t* pulHandle);

uint32_t aap_supported_device_list(uint32_t* pulHandle, uint32_t uiCount,
                                   const AAP_DeviceInfo* psDeviceList, uint8_t bUnsolicited,
                                   uint8_t bSecondList);
uint32_t aap_ready_to_switch(uint32_t* pulHandle, AAP_DevSwitchStatus eStatus);
uint32_t aap_set_attributes(uint32_t* pulHandle, const AAP_Attributes* psAttributes);
uint32_t aap_set_extended_attributes(uint32_t* pulHandle, const AAP_ExtAttributes* psAttributes);
uint32_t aap_set_cert_verification_time(uint32_t* pulHandle, int32_t iTime);
uint32_t aap_device_connection_status(uint32_t* pulHandle, const AAP_DevConnStatus* psStatus);
uint32_t aap_send_touch_input(uint32_t* pulHandle, const AAP_TouchEvent* psTouchEvent);
uint32_t aap_update_touchpad_sensitivity(uint32_t* pulHandle,
                                         const AAP_TouchPadSensitivity* psTouchPadSens);
uint32_t aap_send_key_input(uint32_t* pulHandle, const AAP_KeyEvent* psKeyEvent);
uint32_t aap_send_stream_focus_state(uint32_t* pulHandle, AAP_StreamType eStream,
                                     AAP_StreamState eState, uint8_t bUnsolicited);
uint32_t aap_audio_setup(uint32_t* pulHandle, AAP_StreamType eStream, uint8_t bReady);
uint32_t aap_send_vehicle_data(uint32_t* pulHandle, const AAP_VehicleDataReq* psVehicleData);
uint32_t aap_send_action(uint32_t* pulHandle, const AAP_ActionComm* psAction);
uint32_t aap_send_vec_data(uint32_t* pulHandle, const uint8_t* pucData, uint32_t uiLen);
uint32_t aap_send_bt_auth_data(uint32_t* pulHandle, const char* pcBTdata, uint32_t uiLen,
                               int32_t iPairingType);
uint32_t aap_bt_ready_to_pair(uint32_t* pulHandle, uint8_t bReady);
uint32_t aap_send_call_availability_status(uint32_t* pulHandle, uint8_t bAvailable);
uint32_t aap_get_media_meta_info(uint32_t* pulHandle, uint32_t uiStart, const char* pcMediaPath,
                                 uint8_t bNeedAlbumArt);
uint32_t aap_update_player_info(uint32_t* pulHandle, AAP_StreamType eStream,
                                const void* pvPlayerInfo, uint32_t uiLen);

#ifdef __cplusplus
}
#endif

AAP_CHECK_SIZE(AAP_BtPairReqEvent, 260);
AAP_CHECK_OFFSET(AAP_BtPairReqEvent, pairing_type, 256);
AAP_CHECK_SIZE(AAP_BtAuthStatusEvent, 4);
AAP_CHECK_SIZE(AAP_MediaPlaybackInfo, 268);
AAP_CHECK_OFFSET(AAP_MediaPlaybackInfo, source, 4);
AAP_CHECK_OFFSET(AAP_MediaPlaybackInfo, duration, 260);
AAP_CHECK_OFFSET(AAP_MediaPlaybackInfo, shuffle, 264);
AAP_CHECK_OFFSET(AAP_MediaPlaybackInfo, repeat, 265);
AAP_CHECK_OFFSET(AAP_MediaPlaybackInfo, repeat_one, 266);
AAP_CHECK_SIZE(AAP_MediaDataComm, 4);
AAP_CHECK_SIZE(AAP_BatteryStatus, 12);
AAP_CHECK_OFFSET(AAP_BatteryStatus, battery_critical, 8);

#endif /* AAP_API_H */
