// Head-unit attributes: defaults, release and the bounded-set adds.
#include <aap/aap_hu_attributes.h>

#include <cutils/properties.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk_log.h"

namespace {

const char kTag[] = "XML_CONFIG";
#define CFG_LOG(level, ...) SDK_LOG(level, kSdkConfigModule, kTag, __VA_ARGS__)

// snprintf writes at most N - 1 characters and ends the text, so a field of 4 bytes given "multi"
// would hold "mul". N comes from the array type, so a plain pointer does not compile here.
template <size_t N>
void set_text(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text);
}

// A setting from the property store with a built-in default. A value that
// does not fit the field, or that fills the store's whole value buffer (and
// so may have been cut), is not used.
template <size_t N>
void set_from_property(char (&field)[N], const char* key, const char* fallback) {
  char value[PROPERTY_VALUE_MAX] = {};
  int len = property_get(key, value, "");
  // An unset property comes back as the empty default with length 0, so it takes the fallback just
  // as a property set to an empty text does.
  if (len <= 0) {
    set_text(field, fallback);
    return;
  }
  // N counts the terminator: a 32-byte field takes at most 31 characters. Refusing a longer value
  // keeps set_text from cutting it, which for a file path would name a different file.
  if ((size_t)len >= N || len >= PROPERTY_VALUE_MAX - 1) {
    CFG_LOG(1, "Value of %s is too long (%d) for its field. Using the default\n", key, len);
    set_text(field, fallback);
    return;
  }
  set_text(field, value);
}

// Looks at the first count entries; the test against N keeps the scan inside the array even if
// count were larger than its capacity.
template <typename T, size_t N>
bool contains(const T (&list)[N], uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count && i < N; i++) {
    if (list[i] == value) return true;
  }
  return false;
}

}  // namespace

// Fills just the fields assigned below. Others, such as the certificate buffers and the pairing,
// fuel and connector counts, keep what the caller had there, so the object must already be in a
// known state, since the add functions and the release read them.
extern "C" uint32_t aap_hu_attributes_set_defaults(AAP_HUAttributes* a) {
  if (!a) {
    CFG_LOG(1, "HU attribute obj is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  set_text(a->vehicle_make, "Quelm");
  set_text(a->vehicle_model, "AndroidAuto");
  set_text(a->vehicle_model_year, "multi");
  set_from_property(a->vehicle_id, AAP_PROP_VEHICLE_ID, AAP_DEFAULT_VEHICLE_ID);
  a->driver_position = 2;
  set_text(a->hu_make, "Generic");
  set_text(a->hu_model, "Generic");
  set_text(a->hu_sw_build, "multi");
  set_text(a->hu_sw_version, "1.0");
  set_text(a->display_name, "QuelmAAP");
  set_text(a->root_cert_file, "/etc/aap_dev_root_cert.ca.pem");
  set_text(a->client_cert_file, "/etc/aap_dev_hu_cert.date.sign");
  set_from_property(a->private_key_file, AAP_PROP_PRIVATE_KEY_FILE, AAP_DEFAULT_PRIVATE_KEY_FILE);
  a->display_width = 1024;
  a->display_height = 600;
  a->display_par = 10000;
  a->decoder_additional_depth = 0;
  // The count must match the slots filled below. safe_add_to_sensor_src_array appends from index 4
  // and refuses a repeat of these four.
  a->num_sensors = 4;
  a->sensors[0] = AAP_SENSOR_LOCATION_DATA;
  a->sensors[1] = AAP_SENSOR_DRIVING_STATUS_DATA;
  a->sensors[2] = AAP_SENSOR_NIGHT_MODE_DATA;
  a->sensors[3] = AAP_SENSOR_GPS_SATELLITE_DATA;
  a->num_video_res = 1;
  a->video_res[0] = AAP_VideoRes{AAP_VIDEO_RES_800x480, 0, 0, 160, 160};
  a->video_codec_profile = AAP_VIDEO_CODEC_H264_BP_L31;
  a->video_fps = 60;
  a->media_audio = AAP_AudioFormat{PCM_48KHZ_2, 16};
  a->system_audio = AAP_AudioFormat{0, 0};
  a->guidance_audio = AAP_AudioFormat{PCM_16KHZ_1, 16};
  a->mic_audio = AAP_AudioFormat{PCM_16KHZ_1, 16};
  a->nav_cluster_type = AAP_NAV_CLUSTER_IMAGE;
  a->nav_icon_width = 128;
  a->nav_icon_height = 128;
  a->nav_icon_color_depth = 16;
  a->nav_min_interval = 500;
  a->viewing_distance = 450;
  a->outgoing_queue_limit = AAP_DEFAULT_OUTGOING_QUEUE_LIMIT;
  a->request_queue_limit = AAP_DEFAULT_REQUEST_QUEUE_LIMIT;
  a->request_queue_bytes = AAP_DEFAULT_REQUEST_QUEUE_BYTES;
  a->event_queue_limit = AAP_DEFAULT_EVENT_QUEUE_LIMIT;
  a->event_queue_bytes = AAP_DEFAULT_EVENT_QUEUE_BYTES;
  return AAP_SUCCESS;
}

// Works out the limits to use without changing the attributes. A null object reads as 0 for each
// setting, and a null out does nothing.
extern "C" void aap_hu_attributes_queue_limits(const AAP_HUAttributes* a, AAP_QueueLimits* out) {
  if (out == nullptr) return;
  // A value under the minimum is replaced by the default, not raised to the minimum: with least 8
  // and fallback 100, a setting of 5 gives 100 and a setting of 8 stays 8.
  const auto pick = [](uint32_t v, uint32_t least, uint32_t fallback) { return v >= least ? v : fallback; };
  out->requests = pick(a ? a->request_queue_limit : 0, AAP_MIN_QUEUE_LIMIT, AAP_DEFAULT_REQUEST_QUEUE_LIMIT);
  out->request_bytes = pick(a ? a->request_queue_bytes : 0, AAP_MIN_QUEUE_BYTES, AAP_DEFAULT_REQUEST_QUEUE_BYTES);
  out->events = pick(a ? a->event_queue_limit : 0, AAP_MIN_QUEUE_LIMIT, AAP_DEFAULT_EVENT_QUEUE_LIMIT);
  out->event_bytes = pick(a ? a->event_queue_bytes : 0, AAP_MIN_QUEUE_BYTES, AAP_DEFAULT_EVENT_QUEUE_BYTES);
}

// Takes the address of the caller's pointer so that it can be cleared, which makes a second call
// do nothing. The object and the buffers it points to must come from the malloc family.
extern "C" void aap_hu_attributes_free(AAP_HUAttributes** pp) {
  if (!pp || !*pp) return;
  AAP_HUAttributes* a = *pp;
  free(a->root_cert);
  free(a->client_cert);
  // The key is wiped before its memory goes back to the heap; explicit_bzero is used because a
  // plain memset ahead of free may be optimised away. private_key_len must not exceed the
  // allocation.
  if (a->private_key != nullptr) explicit_bzero(a->private_key, a->private_key_len);
  free(a->private_key);
  free(a->touch_screen);
  free(a->touch_pad);
  free(a->keys);
  // Every slot: a radio group left open by the file holds an uncounted record.
  for (AAP_RadioConfig* r : a->radios) free(r);
  free(a);
  *pp = nullptr;
}

// The order of the list is the order of the calls. The capacity test comes first, so a repeat
// offered to a full list is logged as the limit, not as redundant.
extern "C" void safe_add_to_bt_pair_array(AAP_HUAttributes* a, uint32_t v) {
  if (!a) return;
  if (a->num_pairing_methods >= AAP_MAX_PAIRING_METHODS) {
    CFG_LOG(1, "Maximum BT pairing types limit reached %d(%d)\n", (int)a->num_pairing_methods,
            AAP_MAX_PAIRING_METHODS);
    return;
  }
  if (contains(a->pairing_methods, a->num_pairing_methods, v)) {
    CFG_LOG(2, "Found redundant BT pairing method\n");
    return;
  }
  // The count is the index of the next free slot; the capacity test above keeps it inside the
  // array.
  a->pairing_methods[a->num_pairing_methods++] = v;
}

// Works like the pairing list, but starts from the sensors the defaults put in, so a full list is
// reached after fewer adds.
extern "C" void safe_add_to_sensor_src_array(AAP_HUAttributes* a, AAP_SensorType v) {
  if (!a) return;
  if (a->num_sensors >= AAP_MAX_SENSORS) {
    CFG_LOG(2, "Maximum sensors limit reached %d\n", (int)a->num_sensors);
    return;
  }
  if (contains(a->sensors, a->num_sensors, v)) {
    CFG_LOG(2, "Found redundant sensors\n");
    return;
  }
  a->sensors[a->num_sensors++] = v;
}

// A value refused for a full list or as a repeat is logged and dropped; the caller gets no result
// and must compare num_fuel_types to find out.
extern "C" void safe_add_to_fuel_types_array(AAP_HUAttributes* a, AAP_FuelType v) {
  if (!a) return;
  if (a->num_fuel_types >= AAP_MAX_FUEL_TYPES) {
    CFG_LOG(2, "Maximum Fuel types limit reached %d\n", (int)a->num_fuel_types);
    return;
  }
  if (contains(a->fuel_types, a->num_fuel_types, v)) {
    CFG_LOG(2, "Found redundant fuel types\n");
    return;
  }
  a->fuel_types[a->num_fuel_types++] = v;
}

// Same steps as the fuel types: bound, repeat, append. The count and the array must change
// together, as contains trusts the count.
extern "C" void safe_add_to_connector_types_array(AAP_HUAttributes* a, AAP_EvConnectorType v) {
  if (!a) return;
  if (a->num_connector_types >= AAP_MAX_CONNECTOR_TYPES) {
    CFG_LOG(2, "Maximum Connector types limit reached %d\n", (int)a->num_connector_types);
    return;
  }
  if (contains(a->connector_types, a->num_connector_types, v)) {
    CFG_LOG(2, "Found redundant connectors types\n");
    return;
  }
  a->connector_types[a->num_connector_types++] = v;
}
