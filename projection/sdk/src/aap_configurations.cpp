// Accessors over the head-unit attributes.
#include <aap/aap_configurations.h>

#include <cstdlib>
#include <cstring>

#include "aap_keycodes.h"
#include "sdk_log.h"

namespace {
const char kTag[] = "SERV_CONFIG";
#define ACC_LOG(level, ...) SDK_LOG(level, kSdkConfigModule, kTag, __VA_ARGS__)

// Takes an explicit length so that binary data with zero bytes inside is kept whole.
std::string bytes(const uint8_t* data, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void wipe_and_free(uint8_t** data, uint32_t* len) {
  // A plain memset just before free may be optimized away; explicit_bzero may not. The length must
  // still be the buffer's real size at this point, which is why it is reset last.
  if (*data != nullptr) explicit_bzero(*data, *len);
  // The buffers must come from malloc or a relative of it. Clearing the pointer afterwards makes a
  // second call harmless, as free accepts null, and lets the certificate getters notice that the
  // data is gone.
  free(*data);
  *data = nullptr;
  *len = 0;
}

bool valid_fuel(uint32_t v) { return v >= 1 && v <= 12; }
// Accepts 0 to 9 and the single value 101; 10 and 100 are refused.
bool valid_connector(uint32_t v) { return v <= 9 || v == 101; }
}  // namespace

// Like the other text getters here, this makes no copy. The result is null without attributes, and
// otherwise must not be used once the attribute record is gone.
const char* AAPConfigurations::aap_config_get_vehcile_make() {
  return mpsAttributes ? mpsAttributes->vehicle_make : nullptr;
}
const char* AAPConfigurations::aap_config_get_vehicle_model() {
  return mpsAttributes ? mpsAttributes->vehicle_model : nullptr;
}
const char* AAPConfigurations::aap_config_get_vehicle_model_year() {
  return mpsAttributes ? mpsAttributes->vehicle_model_year : nullptr;
}
const char* AAPConfigurations::aap_config_get_vehicle_id() {
  return mpsAttributes ? mpsAttributes->vehicle_id : nullptr;
}
int32_t AAPConfigurations::aap_config_get_driver_position() {
  return mpsAttributes ? mpsAttributes->driver_position : 2;
}
const char* AAPConfigurations::aap_config_get_display_name() {
  return mpsAttributes ? mpsAttributes->display_name : nullptr;
}
uint32_t AAPConfigurations::aap_config_get_viewing_distance() {
  return mpsAttributes ? mpsAttributes->viewing_distance : 0;
}

// Returns a copy, which stays usable after aap_config_delete_certificates() has wiped the record.
// Once that has happened, a new call gives an empty string, just as when no certificate was set.
// The key and root certificate getters work the same way.
std::string AAPConfigurations::aap_config_get_client_cert() {
  if (!mpsAttributes || !mpsAttributes->client_cert) {
    // The logged pointer tells the two causes apart: null means there is no attribute record,
    // anything else that the record has no certificate.
    ACC_LOG(1, "Client certificate or HUAttributes %p is NULL\n", (void*)mpsAttributes);
    return std::string();
  }
  return bytes(mpsAttributes->client_cert, mpsAttributes->client_cert_len);
}
std::string AAPConfigurations::aap_config_get_private_key() {
  if (!mpsAttributes || !mpsAttributes->private_key) {
    ACC_LOG(1, "Client key is or HUAttributes %p is NULL\n", (void*)mpsAttributes);
    return std::string();
  }
  return bytes(mpsAttributes->private_key, mpsAttributes->private_key_len);
}
std::string AAPConfigurations::aap_config_get_root_cert() {
  if (!mpsAttributes || !mpsAttributes->root_cert) {
    ACC_LOG(1, "Root certificate is or HUAttributes %p is NULL\n", (void*)mpsAttributes);
    return std::string();
  }
  return bytes(mpsAttributes->root_cert, mpsAttributes->root_cert_len);
}

// Night mode and driving status are fixed answers that don't depend on the attributes.
uint32_t AAPConfigurations::aap_config_get_night_mode() { return 1; }
uint32_t AAPConfigurations::aap_config_get_driving_status() { return 0; }

uint32_t AAPConfigurations::aap_config_get_video_fps() {
  // The 60 applies only when there is no record; a record that holds 0 yields 0.
  return mpsAttributes ? mpsAttributes->video_fps : 60;
}

// Hands out the record's own array, so the caller must not free it or keep it longer than the
// record. Both outputs are cleared before the attributes are looked at, so a failure past the
// argument check leaves 0 and null. An empty list is an error here, whereas
// aap_config_get_vec_details() accepts one.
uint32_t AAPConfigurations::aap_config_get_video_resolutions(uint32_t* puiNumRes, AAP_VideoRes** ppsRes) {
  if (!puiNumRes || !ppsRes) {
    ACC_LOG(1, "Invalid params to get video resolution\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  *puiNumRes = 0;
  *ppsRes = nullptr;
  if (!mpsAttributes || mpsAttributes->num_video_res == 0) return AAP_ERR_INVALID_PARAMS;
  *puiNumRes = mpsAttributes->num_video_res;
  *ppsRes = mpsAttributes->video_res;
  return AAP_SUCCESS;
}

uint32_t AAPConfigurations::aap_config_get_session_config() {
  return mpsAttributes ? mpsAttributes->session_config : 0;
}

uint32_t AAPConfigurations::aap_config_get_nav_config(int32_t* piMinIntervalMs, int32_t* piIconHeight,
                                                      int32_t* piIconWidth, int32_t* piIconColorDepth,
                                                      AAP_NavInstrumentClusterType* peClusterType) {
  if (!piMinIntervalMs || !piIconHeight || !piIconWidth || !piIconColorDepth || !peClusterType) {
    ACC_LOG(1, "Invalid params to get nav config %p %p %p %p %p\n", (void*)piMinIntervalMs,
            (void*)piIconHeight, (void*)piIconWidth, (void*)piIconColorDepth, (void*)peClusterType);
    return AAP_ERR_INVALID_PARAMS;
  }
  // Nothing has been written yet at this point, so on failure the caller's five values are
  // unchanged.
  if (!mpsAttributes) return AAP_FAILURE;
  *piMinIntervalMs = (int32_t)mpsAttributes->nav_min_interval;
  *piIconHeight = (int32_t)mpsAttributes->nav_icon_height;
  *piIconWidth = (int32_t)mpsAttributes->nav_icon_width;
  *piIconColorDepth = (int32_t)mpsAttributes->nav_icon_color_depth;
  *peClusterType = mpsAttributes->nav_cluster_type;
  return AAP_SUCCESS;
}

// The switch only selects: it points format and device at the record's entries for the stream and
// prepares a fallback and a log text. The copying is done once, below, for all streams. A new
// stream type therefore needs its own case that sets these five variables, and no copying code.
uint32_t AAPConfigurations::aap_config_get_audio_config(AAP_StreamType eType, AAP_AudioCodecType* peCodec,
                                                        uint32_t* puiBps, char* pcDeviceId) {
  if (!peCodec || !puiBps) {
    ACC_LOG(1, "Invalid parameter to get audio config.C=%p,B=%p\n", (void*)peCodec, (void*)puiBps);
    return AAP_ERR_INVALID_PARAMS;
  }
  // Stays null when there is no attribute record, which is what selects the fallback after the
  // switch.
  const AAP_AudioFormat* format = nullptr;
  const char* device = nullptr;
  const char* line = nullptr;      // logged after the copy
  AAP_AudioFormat fallback{};
  const char* fallback_note = nullptr;
  AAP_HUAttributes* a = mpsAttributes;
  switch (eType) {
    case AAP_AUDIO_STREAM_GUIDANCE:
      if (a) {
        format = &a->guidance_audio;
        device = a->guidance_device_id;
      }
      line = "DeviceID=%s, GuidanceDeviceID=%s for GUIDANCE\n";
      fallback = {PCM_16KHZ_1, 16};
      fallback_note = "Attributes structure is NULL. Using default guidance audio codec and bps\n";
      break;
    case AAP_AUDIO_STREAM_MEDIA:
      if (a) {
        format = &a->media_audio;
        device = a->media_device_id;
      }
      line = "DeviceID=%s, MediaDeviceID=%s for stream type MEDIA\n";
      fallback = {PCM_48KHZ_2, 16};
      fallback_note = "Attributes structure is NULL. Using default media audio codec and bps\n";
      break;
    case AAP_AUDIO_STREAM_SYSTEM:
      if (a) {
        format = &a->system_audio;
        device = a->system_device_id;
      }
      line = "DeviceID=%s, SystemDeviceID=%s for SYSTEM\n";
      fallback = {PCM_16KHZ_1, 16};
      fallback_note = "Attributes structure is NULL. Using default system audio codec and bps\n";
      break;
    case AAP_AUDIO_STREAM_VOICE:
      ACC_LOG(1, "VOICE channel is not yet supported by MD\n");
      return AAP_SUCCESS;
    case AAP_AUDIO_STREAM_MICROPHONE:
      if (a) {
        format = &a->mic_audio;
        device = a->mic_device_id;
      }
      line = "DeviceID=%s, MicDeviceID=%s for MIC\n";
      fallback = {PCM_16KHZ_1, 16};
      fallback_note = "Attributes structure is NULL. Using default microphone audio codec and bps\n";
      break;
    default:
      return AAP_ERR_INVALID_PARAMS;
  }
  // The fallback counts as success. It supplies codec and bits per sample, for example PCM_48KHZ_2
  // with 16 for media, but leaves pcDeviceId as the caller had it.
  if (!format) {
    *peCodec = fallback.codec;
    *puiBps = fallback.bits_per_sample;
    ACC_LOG(3, "%s", fallback_note);
    return AAP_SUCCESS;
  }
  *peCodec = format->codec;
  *puiBps = format->bits_per_sample;
  // The length is that of media_device_id for whichever stream was chosen. The other id arrays
  // must therefore be no shorter, and the caller's buffer needs that much room however short the
  // text is. A null pcDeviceId simply skips the copy.
  if (pcDeviceId) memcpy(pcDeviceId, device, sizeof a->media_device_id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format comes from the switch rather than a literal, hence the silenced warning. The
  // compiler can't check it, so each text must contain exactly two %s, for the caller's id and the
  // record's id.
  ACC_LOG(3, line, pcDeviceId ? pcDeviceId : "", device);
#pragma GCC diagnostic pop
  return AAP_SUCCESS;
}

// Only the two sensor outputs are required. Fuel and connector types are filled only when both the
// count and the array of a pair are given, and those arrays need room for AAP_MAX_FUEL_TYPES and
// AAP_MAX_CONNECTOR_TYPES entries. The sensor list itself is not copied; the caller gets a pointer
// to the record's array.
uint32_t AAPConfigurations::aap_config_get_sensors_details(
    uint32_t* puiNumSensors, AAP_SensorType** ppeSensors, uint32_t* puiSensorServiceValue,
    uint32_t* puiNumFuelTypes, AAP_FuelType* paeFuelTypes, uint32_t* puiNumConnectorTypes,
    AAP_EvConnectorType* paeConnectorTypes) {
  if (!puiNumSensors || !ppeSensors) {
    ACC_LOG(1, "Invalid parameter to get sensor details\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  *puiNumSensors = 0;
  *ppeSensors = nullptr;
  // The optional counts are zeroed before the attributes are tested, so they never keep an old
  // value when the call fails from here on.
  if (puiSensorServiceValue) *puiSensorServiceValue = 0;
  if (puiNumFuelTypes) *puiNumFuelTypes = 0;
  if (puiNumConnectorTypes) *puiNumConnectorTypes = 0;
  if (!mpsAttributes) return AAP_FAILURE;
  *puiNumSensors = mpsAttributes->num_sensors;
  *ppeSensors = mpsAttributes->sensors;
  if (puiSensorServiceValue) *puiSensorServiceValue = mpsAttributes->sensor_service_value;

  uint32_t fuel = mpsAttributes->num_fuel_types;
  // Tested before the loop because it bounds the indexes into both arrays. An oversized count
  // fails the call even when the caller didn't ask for fuel types, and by then the sensor outputs
  // are already set, so callers must go by the return code.
  if (fuel > AAP_MAX_FUEL_TYPES) {
    ACC_LOG(1, "Wrong number of fuel types to register %u\n", fuel);
    return AAP_ERR_INVALID_PARAMS;
  }
  if (puiNumFuelTypes && paeFuelTypes) {
    *puiNumFuelTypes = fuel;
    for (uint32_t i = 0; i < fuel; i++) {
      uint32_t v = mpsAttributes->fuel_types[i];
      if (valid_fuel(v)) {
        paeFuelTypes[i] = v;
      } else {
        ACC_LOG(2, "Wrong fuel type value %d. Ignoring\n", (int)v);
      }
    }
  }
  uint32_t conn = mpsAttributes->num_connector_types;
  if (conn > AAP_MAX_CONNECTOR_TYPES) {
    ACC_LOG(1, "Wrong number of connector types to register %u\n", conn);
    return AAP_ERR_INVALID_PARAMS;
  }
  if (puiNumConnectorTypes && paeConnectorTypes) {
    *puiNumConnectorTypes = conn;
    for (uint32_t i = 0; i < conn; i++) {
      uint32_t v = mpsAttributes->connector_types[i];
      if (valid_connector(v)) {
        paeConnectorTypes[i] = v;
      } else {
        ACC_LOG(2, "Wrong connector type value %d. Ignoring\n", (int)v);
      }
    }
  }
  return AAP_SUCCESS;
}

// Copies the address into the caller's buffer but lends out the record's own array of pairing
// methods. ppuiPairingTypes may be null when only the count is wanted.
uint32_t AAPConfigurations::aap_config_get_bt_mac_addr_and_pairing_types(char* pcBTMacId,
                                                                         uint32_t* puiNumPairingTypes,
                                                                         uint32_t** ppuiPairingTypes) {
  if (!pcBTMacId || !puiNumPairingTypes) {
    ACC_LOG(1, "Invalid input argument: pcBTMacId=%p, puiNumPairingTypes=%p\n", (void*)pcBTMacId,
            (void*)puiNumPairingTypes);
    return AAP_ERR_INVALID_PARAMS;
  }
  // Succeeds without touching any output, so callers have to preset them, as
  // AAPBluetoothEndpoint::init() does with a zeroed buffer and a count of 0.
  if (!mpsAttributes) return AAP_SUCCESS;
  memcpy(pcBTMacId, mpsAttributes->bt_mac_addr, sizeof mpsAttributes->bt_mac_addr);
  // An address that fills its array has no terminator of its own; the last byte is given up to
  // guarantee one.
  pcBTMacId[sizeof mpsAttributes->bt_mac_addr - 1] = '\0';
  // By now the address has been copied, so this failure concerns only the methods, and the count
  // is left as it was.
  if (mpsAttributes->num_pairing_methods == 0) {
    ACC_LOG(2, "None of the pairing methods are registered\n");
    return AAP_FAILURE;
  }
  *puiNumPairingTypes = mpsAttributes->num_pairing_methods;
  if (ppuiPairingTypes) *ppuiPairingTypes = mpsAttributes->pairing_methods;
  return AAP_SUCCESS;
}

const char* AAPConfigurations::aap_config_get_hu_sw_version() {
  return mpsAttributes ? mpsAttributes->hu_sw_version : nullptr;
}
const char* AAPConfigurations::aap_config_get_hu_sw_build() {
  return mpsAttributes ? mpsAttributes->hu_sw_build : nullptr;
}
const char* AAPConfigurations::aap_config_get_hu_model() {
  return mpsAttributes ? mpsAttributes->hu_model : nullptr;
}
const char* AAPConfigurations::aap_config_get_hu_make() {
  return mpsAttributes ? mpsAttributes->hu_make : nullptr;
}
uint32_t AAPConfigurations::aap_config_get_video_codec() {
  return mpsAttributes ? mpsAttributes->video_codec_profile : 1;
}

// Works in two layers: the defaults are stored first, then replaced as a set when a record exists.
// Without attributes the caller gets 1024 by 600 and success. With a record its values are taken
// as they are, so a width of 0 is returned as 0 and not swapped for the default.
uint32_t AAPConfigurations::aap_config_get_display_parameters(uint32_t* puiWidth, uint32_t* puiHeight,
                                                              uint32_t* puiDecoderDepth, uint32_t* puiPar) {
  if (!puiWidth || !puiHeight || !puiDecoderDepth || !puiPar) {
    ACC_LOG(1, "Invalid parameter.W=%p, H=%p, DD=%p, PAR=%p\n", (void*)puiWidth, (void*)puiHeight,
            (void*)puiDecoderDepth, (void*)puiPar);
    return AAP_ERR_INVALID_PARAMS;
  }
  *puiWidth = 1024;
  *puiHeight = 600;
  *puiDecoderDepth = 0;
  *puiPar = 10000;
  if (!mpsAttributes) return AAP_SUCCESS;
  *puiWidth = mpsAttributes->display_width;
  *puiHeight = mpsAttributes->display_height;
  *puiDecoderDepth = mpsAttributes->decoder_additional_depth;
  *puiPar = mpsAttributes->display_par;
  return AAP_SUCCESS;
}

// Lists the device kinds in the record's order and fills one detail structure per kind along the
// way. The caller's type array needs room for AAP_MAX_INPUT_DEVICES entries. Unlike the display
// getter there is no default set, so missing attributes are an error.
uint32_t AAPConfigurations::aap_config_get_input_parameters(uint32_t* puiNumInputs,
                                                            AAP_InputDevType* paeInputTypes,
                                                            AAP_KeyInfo* psKeyInfo,
                                                            AAP_TouchScreenInfo* psTouchScreenInfo,
                                                            AAP_TouchPadInfo* psTouchPadInfo) {
  if (!puiNumInputs || !paeInputTypes || !psKeyInfo || !psTouchScreenInfo || !psTouchPadInfo) {
    ACC_LOG(1, "Invalid input %p, %p, %p, %p, %p\n", (void*)puiNumInputs, (void*)paeInputTypes,
            (void*)psKeyInfo, (void*)psTouchScreenInfo, (void*)psTouchPadInfo);
    return AAP_ERR_INVALID_PARAMS;
  }
  if (!mpsAttributes) {
    ACC_LOG(1, "HU attributes pointer is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  uint32_t count = mpsAttributes->num_input_devices;
  // Checked before the loop, since count indexes both the record's device list and the caller's
  // array.
  if (count > AAP_MAX_INPUT_DEVICES) {
    ACC_LOG(1, "Wrong number of input device to register %u\n", count);
    *puiNumInputs = 0;
    return AAP_ERR_INVALID_PARAMS;
  }
  *puiNumInputs = count;
  for (uint32_t i = 0; i < count; i++) {
    AAP_InputDevType kind = mpsAttributes->input_devices[i];
    paeInputTypes[i] = kind;
    // A kind whose details are missing from the record is still listed; only its detail structure
    // stays as the caller left it. The same holds for touch screen and touch pad.
    if (kind == AAP_INPUT_DEV_KEYS && mpsAttributes->keys) {
      const AAP_KeyInfo* keys = mpsAttributes->keys;
      // Bounds the copy into key_codes. On refusal *puiNumInputs already holds the device count,
      // so callers must check the return code before using it.
      if (keys->num_keys > AAP_MAX_KEY_CODES) {
        ACC_LOG(1, "Wrong number of key codes to register %u\n", keys->num_keys);
        psKeyInfo->num_keys = 0;
        return AAP_ERR_INVALID_PARAMS;
      }
      psKeyInfo->num_keys = keys->num_keys;
      for (uint32_t k = 0; k < keys->num_keys; k++) {
        if (aap_keycode_is_valid(keys->key_codes[k])) {
          psKeyInfo->key_codes[k] = keys->key_codes[k];
        } else {
          ACC_LOG(2, "Wrong key code value %d. Ignoring\n", (int)keys->key_codes[k]);
        }
      }
    } else if (kind == AAP_INPUT_DEV_TOUCH_SCREEN && mpsAttributes->touch_screen) {
      const AAP_TouchScreenInfo* ts = mpsAttributes->touch_screen;
      psTouchScreenInfo->type = ts->type;
      psTouchScreenInfo->secondary = ts->secondary;
      memcpy(psTouchScreenInfo->device_path, ts->device_path, sizeof ts->device_path);
      psTouchScreenInfo->internal = ts->internal;
    } else if (kind == AAP_INPUT_DEV_TOUCH_PAD && mpsAttributes->touch_pad) {
      *psTouchPadInfo = *mpsAttributes->touch_pad;
    }
  }
  return AAP_SUCCESS;
}

// Having no services is a success with count 0, while having no attribute record is a failure;
// both outputs are cleared first in either case. The array remains the record's.
uint32_t AAPConfigurations::aap_config_get_vec_details(uint32_t* puiNumServices,
                                                       AAP_VECService** ppsServices) {
  if (!puiNumServices || !ppsServices) {
    ACC_LOG(1, "Invalid parameter to get VEC details\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  *puiNumServices = 0;
  *ppsServices = nullptr;
  if (!mpsAttributes) return AAP_FAILURE;
  *puiNumServices = mpsAttributes->num_vec_services;
  *ppsServices = mpsAttributes->vec_services;
  return AAP_SUCCESS;
}

// To be called once the certificates and key have been fetched for the last time, since the
// getters return empty strings afterwards. Calling it again is harmless: the pointers are null by
// then.
void AAPConfigurations::aap_config_delete_certificates() {
  if (!mpsAttributes) return;
  // Wiped before freed: the private key must not linger in freed memory.
  wipe_and_free(&mpsAttributes->private_key, &mpsAttributes->private_key_len);
  wipe_and_free(&mpsAttributes->client_cert, &mpsAttributes->client_cert_len);
  wipe_and_free(&mpsAttributes->root_cert, &mpsAttributes->root_cert_len);
  ACC_LOG(3, "Certificates and private key deleted\n");
}

bool AAPConfigurations::is_feature_subscribed(AAP_SubscriptionList eFeature) {
  if (!mpsAttributes) return false;
  uint32_t n = mpsAttributes->num_subscriptions;
  // A count outside 1 to AAP_MAX_SUBSCRIPTIONS is not clipped; the whole list is disregarded and
  // no feature counts as subscribed. This also keeps the loop inside the array.
  if (n < 1 || n > AAP_MAX_SUBSCRIPTIONS) return false;
  for (uint32_t i = 0; i < n; i++) {
    if (mpsAttributes->subscriptions[i] == eFeature) return true;
  }
  return false;
}

// A value below AAP_MIN_OUTGOING_QUEUE_LIMIT is replaced by the default, not raised to the
// minimum, and a missing record gives the default too. No upper bound is applied: larger values
// are returned unchanged.
uint32_t AAPConfigurations::aap_config_get_outgoing_queue_limit() {
  // A record filled without the defaults holds no bound of its own.
  if (!mpsAttributes || mpsAttributes->outgoing_queue_limit < AAP_MIN_OUTGOING_QUEUE_LIMIT)
    return AAP_DEFAULT_OUTGOING_QUEUE_LIMIT;
  return mpsAttributes->outgoing_queue_limit;
}
