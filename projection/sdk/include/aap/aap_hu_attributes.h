#ifndef AAP_HU_ATTRIBUTES_H
#define AAP_HU_ATTRIBUTES_H
/*
 * Head-unit attributes: everything a session tells the phone about the head
 * unit and the vehicle, the application's set-attributes records, and the
 * functions that fill, read from XML, extend and free the record.
 */
#include <aap/aap_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------- enumerations */

typedef uint32_t AAP_InputDevType;
enum { AAP_INPUT_DEV_TOUCH_SCREEN = 1, AAP_INPUT_DEV_TOUCH_PAD = 2, AAP_INPUT_DEV_KEYS = 3 };

typedef uint32_t AAP_TouchScreenType;
enum { AAP_TOUCH_SCREEN_TYPE_CAPACITIVE = 16, AAP_TOUCH_SCREEN_TYPE_RESISTIVE = 17 };

typedef uint32_t AAP_SensorType;
enum {
  AAP_SENSOR_LOCATION_DATA = 1,
  AAP_SENSOR_COMPASS_DATA = 2,
  AAP_SENSOR_SPEED_DATA = 3,
  AAP_SENSOR_RPM_DATA = 4,
  AAP_SENSOR_ODOMETER_DATA = 5,
  AAP_SENSOR_FUEL_DATA = 6,
  AAP_SENSOR_PARKING_BRAKE_DATA = 7,
  AAP_SENSOR_GEAR_DATA = 8,
  AAP_SENSOR_DIAGNOSTICS_DATA = 9,
  AAP_SENSOR_NIGHT_MODE_DATA = 10,
  AAP_SENSOR_ENVIRONMENT_DATA = 11,
  AAP_SENSOR_HVAC_DATA = 12,
  AAP_SENSOR_DRIVING_STATUS_DATA = 13,
  AAP_SENSOR_DEAD_RECKONING_DATA = 14,
  AAP_SENSOR_PASSENGER_DATA = 15,
  AAP_SENSOR_DOOR_DATA = 16,
  AAP_SENSOR_LIGHT_DATA = 17,
  AAP_SENSOR_TIRE_PRESSURE_DATA = 18,
  AAP_SENSOR_ACCELEROMETER_DATA = 19,
  AAP_SENSOR_GYROSCOPE_DATA = 20,
  AAP_SENSOR_GPS_SATELLITE_DATA = 21,
  AAP_SENSOR_TOLL_CARD_DATA = 22,
  AAP_SENSOR_ERROR_DATA = 23
};

typedef uint32_t AAP_SubscriptionList;
enum {
  AAP_SUBSCRIBE_MEDIA_PLAYBACK = 0xC00,
  AAP_SUBSCRIBE_PHONE = 0xC01,
  AAP_SUBSCRIBE_NAVIGATION = 0xC02,
  AAP_SUBSCRIBE_MEDIA_BROWSING = 0xC03,
  AAP_SUBSCRIBE_NOTIFICATION = 0xC04,
  AAP_SUBSCRIBE_RADIO = 0xC05
};

/* 1 "AAC_LC_16KHZ_1" to 18 "PCM_48KHZ_2", in the order of these names. */
typedef uint32_t AAP_AudioCodecType;
enum {
  AAC_LC_16KHZ_1 = 1,
  AAC_LC_16KHZ_2,
  AAC_LC_44KHZ_1,
  AAC_LC_44KHZ_2,
  AAC_LC_48KHZ_1,
  AAC_LC_48KHZ_2,
  AAC_LC_ADTS_16KHZ_1,
  AAC_LC_ADTS_16KHZ_2,
  AAC_LC_ADTS_44KHZ_1,
  AAC_LC_ADTS_44KHZ_2,
  AAC_LC_ADTS_48KHZ_1,
  AAC_LC_ADTS_48KHZ_2,
  PCM_16KHZ_1,
  PCM_16KHZ_2,
  PCM_44KHZ_1,
  PCM_44KHZ_2,
  PCM_48KHZ_1,
  PCM_48KHZ_2
};

typedef uint32_t AAP_NavInstrumentClusterType;
enum { AAP_NAV_CLUSTER_IMAGE = 1, AAP_NAV_CLUSTER_ENUM = 2 };

typedef uint32_t AAP_VideoResType;
enum { AAP_VIDEO_RES_800x480 = 1, AAP_VIDEO_RES_1280x720 = 2, AAP_VIDEO_RES_1920x1080 = 3 };

/* Valid fuel types 1 to 12 (10 electric); connector types 0 to 9 and 101. */
typedef uint32_t AAP_FuelType;
#define AAP_FUEL_TYPE_ELECTRIC 10u
typedef uint32_t AAP_EvConnectorType;

/* Bluetooth pairing methods. */
enum {
  AAP_BT_PAIRING_OOB = 4,
  AAP_BT_PAIRING_NUMERIC = 5,
  AAP_BT_PAIRING_PASSKEY = 6,
  AAP_BT_PAIRING_PIN = 7
};

/* Video codec profiles and frame rates. */
#define AAP_VIDEO_CODEC_H264_BP_L31 1u
#define AAP_VIDEO_CODEC_H264_BP_L32 2u
#define AAP_VIDEO_CODEC_H264_BP_L42 3u

/* Radio kinds. */
#define AAP_RADIO_FM 1u
#define AAP_RADIO_AM 2u

/* ---------------------------------------------------------- capacities */

#define AAP_MAX_INPUT_DEVICES 3
#define AAP_MAX_KEY_CODES 277
#define AAP_MAX_PAIRING_METHODS 4
#define AAP_MAX_SENSORS 22
#define AAP_MAX_FUEL_TYPES 12
#define AAP_MAX_CONNECTOR_TYPES 11
#define AAP_MAX_VIDEO_RES 3
#define AAP_MAX_SUBSCRIPTIONS 10
#define AAP_MAX_RADIOS 2
#define AAP_MAX_VEC_SERVICES 1
#define AAP_MAX_VEC_APPS 5

/* ---------------------------------------------------------- sub-records */

typedef struct AAP_TouchScreenInfo {
  AAP_TouchScreenType type;
  uint8_t secondary;
  char device_path[128];
  uint8_t internal;
  uint8_t reserved[2];
} AAP_TouchScreenInfo;

typedef struct AAP_TouchPadInfo {
  uint32_t width;
  uint32_t height;
  uint32_t physical_width;
  uint32_t physical_height;
  uint8_t navigate_ui;
  uint8_t absolute_ui;
  uint8_t tap_as_select;
  uint8_t reserved;
  uint32_t sensitivity;
} AAP_TouchPadInfo;

typedef struct AAP_KeyInfo {
  uint32_t num_keys; /* at most 277 */
  uint32_t key_codes[AAP_MAX_KEY_CODES];
} AAP_KeyInfo;

typedef struct AAP_VideoRes {
  AAP_VideoResType resolution;
  int32_t height_margin;
  int32_t width_margin;
  uint32_t density;
  uint32_t real_density;
} AAP_VideoRes;

typedef struct AAP_VECService {
  char service_name[128];
  uint32_t num_apps; /* at most 5 */
  char app_names[AAP_MAX_VEC_APPS][128];
} AAP_VECService;

typedef struct AAP_RadioConfig {
  uint32_t type; /* 1 FM, 2 AM */
  uint32_t start_freq;
  uint32_t end_freq;
  uint32_t channel_gap;
} AAP_RadioConfig;

typedef struct AAP_AudioFormat {
  AAP_AudioCodecType codec;
  uint32_t bits_per_sample;
} AAP_AudioFormat;

/* --------------------------------------------------- the session's record */

/* Owned by one session. Counts never exceed their arrays; an input device
 * kind is listed only with its sub-record; the certificate buffers are
 * exactly as long as their lengths and not NUL-terminated. */
typedef struct AAP_HUAttributes {
  uint8_t* root_cert;
  uint32_t root_cert_len;
  uint8_t* client_cert;
  uint32_t client_cert_len;
  uint8_t* private_key;
  uint32_t private_key_len;
  char vehicle_make[256];
  char vehicle_model[256];
  char vehicle_model_year[256];
  char vehicle_id[256];
  int32_t driver_position;
  char hu_make[64];
  char hu_model[64];
  char hu_sw_build[256];
  char hu_sw_version[256];
  char display_name[256];
  char root_cert_file[512];
  char client_cert_file[512];
  char private_key_file[512];
  uint32_t display_width;
  uint32_t display_height;
  uint32_t display_par; /* 1/10000; 10000 square pixels */
  uint32_t decoder_additional_depth;
  uint32_t num_input_devices;
  AAP_InputDevType input_devices[AAP_MAX_INPUT_DEVICES];
  AAP_TouchScreenInfo* touch_screen;
  AAP_TouchPadInfo* touch_pad;
  AAP_KeyInfo* keys;
  char bt_mac_addr[256];
  uint32_t num_pairing_methods;
  uint32_t pairing_methods[AAP_MAX_PAIRING_METHODS];
  uint32_t num_sensors;
  AAP_SensorType sensors[AAP_MAX_SENSORS];
  uint32_t sensor_service_value;
  uint32_t num_fuel_types;
  AAP_FuelType fuel_types[AAP_MAX_FUEL_TYPES];
  uint32_t num_connector_types;
  AAP_EvConnectorType connector_types[AAP_MAX_CONNECTOR_TYPES];
  uint32_t num_video_res;
  AAP_VideoRes video_res[AAP_MAX_VIDEO_RES];
  uint32_t video_codec_profile;
  uint32_t video_fps;
  AAP_AudioFormat media_audio;
  AAP_AudioFormat system_audio;
  AAP_AudioFormat guidance_audio;
  AAP_AudioFormat mic_audio;
  uint32_t num_subscriptions;
  AAP_SubscriptionList subscriptions[AAP_MAX_SUBSCRIPTIONS];
  AAP_NavInstrumentClusterType nav_cluster_type;
  uint32_t nav_icon_width;
  uint32_t nav_icon_height;
  uint32_t nav_icon_color_depth;
  uint32_t nav_min_interval;
  uint32_t num_radios;
  AAP_RadioConfig* radios[AAP_MAX_RADIOS];
  char media_device_id[128];
  char guidance_device_id[128];
  char system_device_id[128];
  char mic_device_id[128];
  uint32_t viewing_distance;
  uint32_t num_vec_services;
  AAP_VECService vec_services[AAP_MAX_VEC_SERVICES];
  uint32_t session_config; /* bits 0 to 3 */
  /* Bytes the head unit may hold queued for the phone; past them the link
   * is closed. At least AAP_MIN_OUTGOING_QUEUE_LIMIT. */
  uint32_t outgoing_queue_limit;
  /* What one session may hold queued inside the head unit: requests the
   * application made that wait for the session's work queue, and events
   * that wait for the application, each by count and by bytes. A request
   * past them is refused (busy); events past them are dropped or folded.
   * Values below the least keep the default. */
  uint32_t request_queue_limit;
  uint32_t request_queue_bytes;
  uint32_t event_queue_limit;
  uint32_t event_queue_bytes;
} AAP_HUAttributes;

#define AAP_DEFAULT_OUTGOING_QUEUE_LIMIT 8388608u /* 8 MiB */
#define AAP_MIN_OUTGOING_QUEUE_LIMIT 65536u
/* A burst of a few seconds at the rates a phone and an application really
 * reach (some hundred requests a second, a few dozen events). */
#define AAP_DEFAULT_REQUEST_QUEUE_LIMIT 1024u
#define AAP_DEFAULT_REQUEST_QUEUE_BYTES 4194304u /* 4 MiB */
#define AAP_DEFAULT_EVENT_QUEUE_LIMIT 256u
#define AAP_DEFAULT_EVENT_QUEUE_BYTES 8388608u /* 8 MiB */
#define AAP_MIN_QUEUE_LIMIT 16u
#define AAP_MIN_QUEUE_BYTES 65536u

/* The four queue bounds of a record, with the default for each value that
 * is below its least (a record filled without the defaults has none). */
typedef struct AAP_QueueLimits {
  uint32_t requests;
  uint32_t request_bytes;
  uint32_t events;
  uint32_t event_bytes;
} AAP_QueueLimits;

/* ------------------------------------------- set-attributes request records */

typedef struct AAP_Attributes {
  char vehicle_make[256];
  char vehicle_model[256];
  char vehicle_model_year[256];
  char display_name[256];
  char vehicle_id[256];
  int32_t driver_position;
  char hu_sw_build[256];
  char hu_sw_version[256];
  char bt_mac_addr[256];
  uint32_t num_pairing_methods;
  uint32_t pairing_methods[AAP_MAX_PAIRING_METHODS];
  uint32_t num_sensors;
  AAP_SensorType sensors[AAP_MAX_SENSORS];
  uint32_t sensor_service_value;
  uint32_t num_fuel_types;
  AAP_FuelType fuel_types[AAP_MAX_FUEL_TYPES];
  uint32_t num_connector_types;
  AAP_EvConnectorType connector_types[AAP_MAX_CONNECTOR_TYPES];
  uint32_t viewing_distance;
  uint8_t vec_present;
  uint8_t reserved[3];
  uint32_t num_vec_services;
  AAP_VECService vec_service;
  uint32_t session_config; /* 1 to 15 */
} AAP_Attributes;

#define AAP_MAX_CERT_LEN 2000u
#define AAP_EXT_MAX_SUBSCRIPTIONS 6

typedef struct AAP_ExtAttributes {
  uint8_t root_cert[AAP_MAX_CERT_LEN];
  uint32_t root_cert_len;
  uint8_t client_cert[AAP_MAX_CERT_LEN];
  uint32_t client_cert_len;
  uint8_t private_key[AAP_MAX_CERT_LEN];
  uint32_t private_key_len;
  char hu_make[64];
  char hu_model[64];
  uint32_t display_width;
  uint32_t display_height;
  uint32_t display_par;
  uint32_t num_input_devices; /* 1 to 3 */
  AAP_InputDevType input_devices[AAP_MAX_INPUT_DEVICES];
  AAP_TouchScreenInfo touch_screen;
  AAP_TouchPadInfo touch_pad;
  AAP_KeyInfo keys;
  uint32_t num_video_res; /* 1 to 3 */
  AAP_VideoRes video_res[AAP_MAX_VIDEO_RES];
  uint32_t video_codec_profile;
  uint32_t video_fps;
  uint32_t decoder_additional_depth;
  AAP_AudioCodecType media_codec;
  uint32_t media_bps;
  char media_device_id[128];
  AAP_AudioCodecType guidance_codec;
  uint32_t guidance_bps;
  char guidance_device_id[128];
  AAP_AudioCodecType mic_codec;
  uint32_t mic_bps;
  char mic_device_id[128];
  uint32_t num_subscriptions; /* at most 6 */
  AAP_SubscriptionList subscriptions[AAP_EXT_MAX_SUBSCRIPTIONS];
  AAP_NavInstrumentClusterType nav_cluster_type;
  int32_t nav_icon_width;
  int32_t nav_icon_height;
  int32_t nav_icon_color_depth;
  uint32_t nav_min_interval;
  uint32_t num_radios;
  /* Two radio record references the SDK never takes over: opaque words so
   * the layout is the same on 32- and 64-bit hosts. */
  uint32_t radio_refs[2];
  uint32_t num_vec_services; /* at most 1 */
  AAP_VECService vec_service;
} AAP_ExtAttributes;

/* ------------------------------------------------------------ functions */

/* Fills the defaults into a zeroed record. The private key file path and the
 * vehicle id come from the properties below when they are set, not empty and
 * fit their fields. 0, or 0x101 for a null record. */
#define AAP_PROP_PRIVATE_KEY_FILE "ro.projection.private_key_file"
#define AAP_PROP_VEHICLE_ID "ro.projection.vehicle_id"
#define AAP_DEFAULT_PRIVATE_KEY_FILE "/etc/aap_dev_hu_priv_key.key"
#define AAP_DEFAULT_VEHICLE_ID "8d11fb57-c7cb-44c6-8599-19d763969437"
uint32_t aap_hu_attributes_set_defaults(AAP_HUAttributes* psAttr);

/* Frees the record with the certificate buffers and every sub-record it
 * owns, and nulls the pointer. A null pointer or record does nothing. */
void aap_hu_attributes_free(AAP_HUAttributes** ppsAttr);

/* The record's queue bounds (a null record: every default). */
void aap_hu_attributes_queue_limits(const AAP_HUAttributes* psAttr, AAP_QueueLimits* psOut);

/* Bounded-set adds used by set-attributes: a full list or a value already
 * present is logged and leaves the list as it is. */
void safe_add_to_bt_pair_array(AAP_HUAttributes* psAttr, uint32_t uiValue);
void safe_add_to_sensor_src_array(AAP_HUAttributes* psAttr, AAP_SensorType eValue);
void safe_add_to_fuel_types_array(AAP_HUAttributes* psAttr, AAP_FuelType eValue);
void safe_add_to_connector_types_array(AAP_HUAttributes* psAttr, AAP_EvConnectorType eValue);

/* Reads the XML configuration file into the record (which holds the
 * defaults) and repairs a missing 800x480 resolution and a missing driving
 * status sensor. 0, 0x101 (null record, or a document the parser refuses),
 * 0x103, 0x700, 0x701 or AAP_FAILURE (-1: file missing or unreadable). */
uint32_t aap_get_config_from_xml(AAP_HUAttributes* psAttr, const char* pcPath);

#ifdef __cplusplus
}
#endif

AAP_CHECK_SIZE(AAP_TouchScreenInfo, 136);
AAP_CHECK_OFFSET(AAP_TouchScreenInfo, secondary, 4);
AAP_CHECK_OFFSET(AAP_TouchScreenInfo, device_path, 5);
AAP_CHECK_OFFSET(AAP_TouchScreenInfo, internal, 133);
AAP_CHECK_SIZE(AAP_TouchPadInfo, 24);
AAP_CHECK_OFFSET(AAP_TouchPadInfo, physical_height, 12);
AAP_CHECK_OFFSET(AAP_TouchPadInfo, navigate_ui, 16);
AAP_CHECK_OFFSET(AAP_TouchPadInfo, absolute_ui, 17);
AAP_CHECK_OFFSET(AAP_TouchPadInfo, tap_as_select, 18);
AAP_CHECK_OFFSET(AAP_TouchPadInfo, sensitivity, 20);
AAP_CHECK_SIZE(AAP_KeyInfo, 1112);
AAP_CHECK_SIZE(AAP_VideoRes, 20);
AAP_CHECK_OFFSET(AAP_VideoRes, real_density, 16);
AAP_CHECK_SIZE(AAP_VECService, 772);
AAP_CHECK_OFFSET(AAP_VECService, num_apps, 128);
AAP_CHECK_OFFSET(AAP_VECService, app_names, 132);

AAP_CHECK_SIZE(AAP_Attributes, 3056);
AAP_CHECK_OFFSET(AAP_Attributes, vehicle_model, 256);
AAP_CHECK_OFFSET(AAP_Attributes, vehicle_model_year, 512);
AAP_CHECK_OFFSET(AAP_Attributes, display_name, 768);
AAP_CHECK_OFFSET(AAP_Attributes, vehicle_id, 1024);
AAP_CHECK_OFFSET(AAP_Attributes, driver_position, 1280);
AAP_CHECK_OFFSET(AAP_Attributes, hu_sw_build, 1284);
AAP_CHECK_OFFSET(AAP_Attributes, hu_sw_version, 1540);
AAP_CHECK_OFFSET(AAP_Attributes, bt_mac_addr, 1796);
AAP_CHECK_OFFSET(AAP_Attributes, num_pairing_methods, 2052);
AAP_CHECK_OFFSET(AAP_Attributes, pairing_methods, 2056);
AAP_CHECK_OFFSET(AAP_Attributes, num_sensors, 2072);
AAP_CHECK_OFFSET(AAP_Attributes, sensors, 2076);
AAP_CHECK_OFFSET(AAP_Attributes, sensor_service_value, 2164);
AAP_CHECK_OFFSET(AAP_Attributes, num_fuel_types, 2168);
AAP_CHECK_OFFSET(AAP_Attributes, fuel_types, 2172);
AAP_CHECK_OFFSET(AAP_Attributes, num_connector_types, 2220);
AAP_CHECK_OFFSET(AAP_Attributes, connector_types, 2224);
AAP_CHECK_OFFSET(AAP_Attributes, viewing_distance, 2268);
AAP_CHECK_OFFSET(AAP_Attributes, vec_present, 2272);
AAP_CHECK_OFFSET(AAP_Attributes, num_vec_services, 2276);
AAP_CHECK_OFFSET(AAP_Attributes, vec_service, 2280);
AAP_CHECK_OFFSET(AAP_Attributes, session_config, 3052);

AAP_CHECK_SIZE(AAP_ExtAttributes, 8760);
AAP_CHECK_OFFSET(AAP_ExtAttributes, root_cert_len, 2000);
AAP_CHECK_OFFSET(AAP_ExtAttributes, client_cert, 2004);
AAP_CHECK_OFFSET(AAP_ExtAttributes, client_cert_len, 4004);
AAP_CHECK_OFFSET(AAP_ExtAttributes, private_key, 4008);
AAP_CHECK_OFFSET(AAP_ExtAttributes, private_key_len, 6008);
AAP_CHECK_OFFSET(AAP_ExtAttributes, hu_make, 6012);
AAP_CHECK_OFFSET(AAP_ExtAttributes, hu_model, 6076);
AAP_CHECK_OFFSET(AAP_ExtAttributes, display_width, 6140);
AAP_CHECK_OFFSET(AAP_ExtAttributes, display_height, 6144);
AAP_CHECK_OFFSET(AAP_ExtAttributes, display_par, 6148);
AAP_CHECK_OFFSET(AAP_ExtAttributes, num_input_devices, 6152);
AAP_CHECK_OFFSET(AAP_ExtAttributes, input_devices, 6156);
AAP_CHECK_OFFSET(AAP_ExtAttributes, touch_screen, 6168);
AAP_CHECK_OFFSET(AAP_ExtAttributes, touch_pad, 6304);
AAP_CHECK_OFFSET(AAP_ExtAttributes, keys, 6328);
AAP_CHECK_OFFSET(AAP_ExtAttributes, num_video_res, 7440);
AAP_CHECK_OFFSET(AAP_ExtAttributes, video_res, 7444);
AAP_CHECK_OFFSET(AAP_ExtAttributes, video_codec_profile, 7504);
AAP_CHECK_OFFSET(AAP_ExtAttributes, video_fps, 7508);
AAP_CHECK_OFFSET(AAP_ExtAttributes, decoder_additional_depth, 7512);
AAP_CHECK_OFFSET(AAP_ExtAttributes, media_codec, 7516);
AAP_CHECK_OFFSET(AAP_ExtAttributes, media_bps, 7520);
AAP_CHECK_OFFSET(AAP_ExtAttributes, media_device_id, 7524);
AAP_CHECK_OFFSET(AAP_ExtAttributes, guidance_codec, 7652);
AAP_CHECK_OFFSET(AAP_ExtAttributes, guidance_bps, 7656);
AAP_CHECK_OFFSET(AAP_ExtAttributes, guidance_device_id, 7660);
AAP_CHECK_OFFSET(AAP_ExtAttributes, mic_codec, 7788);
AAP_CHECK_OFFSET(AAP_ExtAttributes, mic_bps, 7792);
AAP_CHECK_OFFSET(AAP_ExtAttributes, mic_device_id, 7796);
AAP_CHECK_OFFSET(AAP_ExtAttributes, num_subscriptions, 7924);
AAP_CHECK_OFFSET(AAP_ExtAttributes, subscriptions, 7928);
AAP_CHECK_OFFSET(AAP_ExtAttributes, nav_cluster_type, 7952);
AAP_CHECK_OFFSET(AAP_ExtAttributes, nav_icon_width, 7956);
AAP_CHECK_OFFSET(AAP_ExtAttributes, nav_icon_height, 7960);
AAP_CHECK_OFFSET(AAP_ExtAttributes, nav_icon_color_depth, 7964);
AAP_CHECK_OFFSET(AAP_ExtAttributes, nav_min_interval, 7968);
AAP_CHECK_OFFSET(AAP_ExtAttributes, num_radios, 7972);
AAP_CHECK_OFFSET(AAP_ExtAttributes, radio_refs, 7976);
AAP_CHECK_OFFSET(AAP_ExtAttributes, num_vec_services, 7984);
AAP_CHECK_OFFSET(AAP_ExtAttributes, vec_service, 7988);

#endif /* AAP_HU_ATTRIBUTES_H */
