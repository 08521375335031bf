// The configuration accessors, with and without a record.
#include <aap/aap_configurations.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk_test_util.h"

namespace {

using sdktest::Attributes;

// Exercises the configuration accessors through two long-lived objects: cfg, built over the
// fixture's attributes record, and none, built over a null pointer. Tests write straight into the
// record and then call cfg, so they rely on the accessors reading the record at call time and not
// at construction. Outcomes are judged by the status code, by what happened to the caller's output
// variables, and by the text captured in the log under SERV_CONFIG. Outputs are often preloaded
// with odd values so that "written", "cleared" and "left alone" can be told apart.
class Configurations : public sdktest::SdkTest {
 protected:
  Attributes a;
  // Must stay declared after a: members are initialised in declaration order, and this one takes
  // the record pointer out of a.
  AAPConfigurations cfg{a.a};
  AAPConfigurations none{nullptr};
};

// Without a record the accessors answer in different ways: texts come back null, single numbers
// get a default, and list or structure queries mostly return an error. Callers have to handle each
// kind.
TEST_F(Configurations, FallbacksWithoutRecord) {
  EXPECT_EQ(none.aap_config_get_vehcile_make(), nullptr);
  EXPECT_EQ(none.aap_config_get_vehicle_id(), nullptr);
  EXPECT_EQ(none.aap_config_get_hu_make(), nullptr);
  EXPECT_EQ(none.aap_config_get_driver_position(), 2);
  EXPECT_EQ(none.aap_config_get_viewing_distance(), 0u);
  EXPECT_EQ(none.aap_config_get_video_fps(), 60u);
  EXPECT_EQ(none.aap_config_get_video_codec(), 1u);
  EXPECT_EQ(none.aap_config_get_session_config(), 0u);
  EXPECT_EQ(none.aap_config_get_night_mode(), 1u);
  EXPECT_EQ(none.aap_config_get_driving_status(), 0u);
  EXPECT_FALSE(none.is_feature_subscribed(AAP_SUBSCRIBE_PHONE));
  EXPECT_EQ(none.aap_config_get_outgoing_queue_limit(), AAP_DEFAULT_OUTGOING_QUEUE_LIMIT);
  // A record made without the defaults has no bound of its own either.
  AAP_HUAttributes zeroed{};
  // A stored limit of 0 counts as "not set" and gives the same default as a null record.
  EXPECT_EQ(AAPConfigurations(&zeroed).aap_config_get_outgoing_queue_limit(), AAP_DEFAULT_OUTGOING_QUEUE_LIMIT);

  // All four start at 1, a value no default uses, so the check also proves that the 0 was written.
  uint32_t w = 1, h = 1, dd = 1, par = 1;
  EXPECT_EQ(none.aap_config_get_display_parameters(&w, &h, &dd, &par), 0u);
  EXPECT_EQ(std::vector<uint32_t>({w, h, dd, par}), std::vector<uint32_t>({1024, 600, 0, 10000}));

  // Preloaded with 7 and a real pointer to show that the failure clears both outputs; a caller
  // that ignores the status then loops zero times.
  uint32_t n = 7;
  AAP_VideoRes* res = a->video_res;
  EXPECT_EQ(none.aap_config_get_video_resolutions(&n, &res), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(res, nullptr);

  int32_t i1, i2, i3, i4;
  AAP_NavInstrumentClusterType ct;
  EXPECT_EQ(none.aap_config_get_nav_config(&i1, &i2, &i3, &i4, &ct), AAP_FAILURE);
  uint32_t ns;
  AAP_SensorType* sensors;
  // Five outputs are null, yet the result is AAP_FAILURE and not AAP_ERR_INVALID_PARAMS: the
  // absent record decides the status here.
  EXPECT_EQ(none.aap_config_get_sensors_details(&ns, &sensors, nullptr, nullptr, nullptr, nullptr, nullptr),
            AAP_FAILURE);
  AAP_VECService* svc;
  EXPECT_EQ(none.aap_config_get_vec_details(&n, &svc), AAP_FAILURE);

  char mac[256] = "keep";
  uint32_t np = 9;
  // Status 0 does not mean the outputs were filled. Without a record the address and the count
  // keep the caller's values, so callers must initialise them first.
  EXPECT_EQ(none.aap_config_get_bt_mac_addr_and_pairing_types(mac, &np, nullptr), 0u);
  EXPECT_STREQ(mac, "keep");
  EXPECT_EQ(np, 9u);

  uint32_t count;
  AAP_InputDevType kinds[3];
  AAP_KeyInfo keys;
  AAP_TouchScreenInfo ts;
  AAP_TouchPadInfo tp;
  // Every output pointer is valid here, so the status alone cannot tell an absent record from a
  // bad argument; the log line can.
  EXPECT_EQ(none.aap_config_get_input_parameters(&count, kinds, &keys, &ts, &tp), AAP_ERR_INVALID_PARAMS);
  EXPECT_TRUE(log.contains("HU attributes pointer is NULL", "SERV_CONFIG"));

  struct Audio {
    AAP_StreamType stream;
    uint32_t codec;
    const char* note;
  };
  // Media is the one stream here that falls back to 48 kHz stereo; the other three use 16 kHz
  // mono. The device id has no fallback, so the caller's text stays.
  for (Audio s : {Audio{AAP_AUDIO_STREAM_GUIDANCE, PCM_16KHZ_1, "default guidance audio"},
                  Audio{AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2, "default media audio"},
                  Audio{AAP_AUDIO_STREAM_SYSTEM, PCM_16KHZ_1, "default system audio"},
                  Audio{AAP_AUDIO_STREAM_MICROPHONE, PCM_16KHZ_1, "default microphone audio"}}) {
    AAP_AudioCodecType codec = 0;
    uint32_t bps = 0;
    char id[128] = "untouched";
    EXPECT_EQ(none.aap_config_get_audio_config(s.stream, &codec, &bps, id), 0u);
    EXPECT_EQ(codec, s.codec);
    EXPECT_EQ(bps, 16u);
    EXPECT_STREQ(id, "untouched");
    EXPECT_TRUE(log.contains(s.note, "SERV_CONFIG")) << s.note;
  }
}

TEST_F(Configurations, TextsPointIntoTheRecord) {
  // Compares addresses, not characters: the returned text is the record's own storage, so it lives
  // no longer than the record and shows later edits to it.
  EXPECT_EQ(cfg.aap_config_get_vehcile_make(), a->vehicle_make);
  EXPECT_STREQ(cfg.aap_config_get_vehicle_model(), "AndroidAuto");
  EXPECT_STREQ(cfg.aap_config_get_vehicle_model_year(), "multi");
  EXPECT_STREQ(cfg.aap_config_get_display_name(), "QuelmAAP");
  EXPECT_STREQ(cfg.aap_config_get_hu_sw_version(), "1.0");
  EXPECT_STREQ(cfg.aap_config_get_hu_sw_build(), "multi");
  EXPECT_STREQ(cfg.aap_config_get_hu_model(), "Generic");
  a->session_config = 5;
  EXPECT_EQ(cfg.aap_config_get_session_config(), 5u);
}

TEST_F(Configurations, AudioQueries) {
  snprintf(a->media_device_id, sizeof a->media_device_id, "hw:0,1");
  AAP_AudioCodecType codec = 77;
  uint32_t bps = 77;
  char id[128] = "caller";
  // Voice: status 0, every output untouched.
  EXPECT_EQ(cfg.aap_config_get_audio_config(AAP_AUDIO_STREAM_VOICE, &codec, &bps, id), 0u);
  EXPECT_EQ(codec, 77u);
  EXPECT_EQ(bps, 77u);
  EXPECT_STREQ(id, "caller");
  EXPECT_TRUE(log.contains("VOICE channel is not yet supported by MD", "SERV_CONFIG"));
  // Unlike voice, which reports success and writes nothing, these stream types are refused with an
  // error.
  for (AAP_StreamType t : {AAP_STREAM_VIDEO, AAP_AUDIO_STREAM, AAP_AUDIO_STREAM_LEGACY_IN_CALL}) {
    EXPECT_EQ(cfg.aap_config_get_audio_config(t, &codec, &bps, id), AAP_ERR_INVALID_PARAMS) << t;
  }
  EXPECT_EQ(cfg.aap_config_get_audio_config(AAP_AUDIO_STREAM_MEDIA, nullptr, &bps, id), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(cfg.aap_config_get_audio_config(AAP_AUDIO_STREAM_MEDIA, &codec, &bps, id), 0u);
  EXPECT_EQ(codec, (uint32_t)PCM_48KHZ_2);
  EXPECT_STREQ(id, "hw:0,1");
  EXPECT_TRUE(log.contains("DeviceID=hw:0,1, MediaDeviceID=hw:0,1 for stream type MEDIA", "SERV_CONFIG"));
}

TEST_F(Configurations, InputParameters) {
  a->num_input_devices = 3;
  a->input_devices[0] = AAP_INPUT_DEV_KEYS;
  a->input_devices[1] = AAP_INPUT_DEV_TOUCH_SCREEN;
  a->input_devices[2] = AAP_INPUT_DEV_TOUCH_PAD;
  // The record holds keys, touch screen and touch pad through pointers, so each block has to be
  // allocated before it is filled; calloc leaves the unset fields at zero.
  a->keys = static_cast<AAP_KeyInfo*>(calloc(1, sizeof(AAP_KeyInfo)));
  // Valid codes are not one continuous range: 264 is refused while 271 passes, and 65543 passes
  // while 65544, one higher, is refused.
  const uint32_t stored[] = {3, 264, 271, 65535, 65543, 65544};
  a->keys->num_keys = 6;
  memcpy(a->keys->key_codes, stored, sizeof stored);
  a->touch_screen = static_cast<AAP_TouchScreenInfo*>(calloc(1, sizeof(AAP_TouchScreenInfo)));
  *a->touch_screen = AAP_TouchScreenInfo{AAP_TOUCH_SCREEN_TYPE_CAPACITIVE, 1, "/dev/input/event3", 1, {}};
  a->touch_pad = static_cast<AAP_TouchPadInfo*>(calloc(1, sizeof(AAP_TouchPadInfo)));
  *a->touch_pad = AAP_TouchPadInfo{100, 50, 20, 10, 1, 0, 1, 0, 4};

  uint32_t count = 0;
  AAP_InputDevType kinds[3] = {};
  AAP_KeyInfo keys;
  // Fills each slot with a marker so that a slot skipped by the accessor can be recognised
  // afterwards.
  for (uint32_t& k : keys.key_codes) k = 0xAAAA;
  AAP_TouchScreenInfo ts{};
  AAP_TouchPadInfo tp{};
  ASSERT_EQ(cfg.aap_config_get_input_parameters(&count, kinds, &keys, &ts, &tp), 0u);
  EXPECT_EQ(count, 3u);
  // The kinds come out in the order stored, keys (3), touch screen (1), touch pad (2), and are not
  // sorted.
  EXPECT_EQ(std::vector<uint32_t>(kinds, kinds + 3), std::vector<uint32_t>({3, 1, 2}));
  // Invalid codes are skipped but counted: their slots keep the caller's value.
  EXPECT_EQ(keys.num_keys, 6u);
  EXPECT_EQ(std::vector<uint32_t>(keys.key_codes, keys.key_codes + 6),
            std::vector<uint32_t>({3, 0xAAAA, 271, 65535, 65543, 0xAAAA}));
  EXPECT_TRUE(log.contains("Wrong key code value 264. Ignoring", "SERV_CONFIG"));
  EXPECT_EQ(ts.type, (uint32_t)AAP_TOUCH_SCREEN_TYPE_CAPACITIVE);
  EXPECT_STREQ(ts.device_path, "/dev/input/event3");
  EXPECT_EQ(ts.internal, 1);
  EXPECT_EQ(tp.physical_height, 10u);
  EXPECT_EQ(tp.sensitivity, 4u);
  EXPECT_EQ(tp.tap_as_select, 1);

  // A count out of range fails the whole call, unlike a single bad code. The output count drops
  // from the earlier 6 to 0.
  a->keys->num_keys = 278;
  EXPECT_EQ(cfg.aap_config_get_input_parameters(&count, kinds, &keys, &ts, &tp), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(keys.num_keys, 0u);
  EXPECT_TRUE(log.contains("Wrong number of key codes to register 278", "SERV_CONFIG"));
  // One more device than the three slots of kinds; the call must fail rather than write a fourth
  // entry.
  a->num_input_devices = 4;
  EXPECT_EQ(cfg.aap_config_get_input_parameters(&count, kinds, &keys, &ts, &tp), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(cfg.aap_config_get_input_parameters(&count, kinds, nullptr, &ts, &tp), AAP_ERR_INVALID_PARAMS);
  a->num_input_devices = 0;
}

TEST_F(Configurations, PairingMethods) {
  snprintf(a->bt_mac_addr, sizeof a->bt_mac_addr, "00:11:22:33:44:55");
  char mac[256] = {};
  uint32_t n = 0;
  uint32_t* methods = nullptr;
  // The address is delivered even though the call fails for want of a pairing method, so a failure
  // status does not mean the outputs are untouched.
  EXPECT_EQ(cfg.aap_config_get_bt_mac_addr_and_pairing_types(mac, &n, &methods), AAP_FAILURE);
  EXPECT_STREQ(mac, "00:11:22:33:44:55");
  EXPECT_TRUE(log.contains("None of the pairing methods are registered", "SERV_CONFIG"));
  safe_add_to_bt_pair_array(a.a, AAP_BT_PAIRING_PIN);
  EXPECT_EQ(cfg.aap_config_get_bt_mac_addr_and_pairing_types(mac, &n, &methods), 0u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(methods[0], (uint32_t)AAP_BT_PAIRING_PIN);
  EXPECT_EQ(cfg.aap_config_get_bt_mac_addr_and_pairing_types(nullptr, &n, &methods), AAP_ERR_INVALID_PARAMS);
}

TEST_F(Configurations, FuelAndConnectorFiltering) {
  // Of the fuel values 0 and 13 are refused, of the connector values 10 and 100, while 101 is
  // accepted. Good and bad entries alternate to show that filtering does not shift the later ones.
  const uint32_t fuel[] = {1, 0, 12, 13, 10};
  const uint32_t conn[] = {0, 9, 10, 101, 100};
  a->num_fuel_types = 5;
  memcpy(a->fuel_types, fuel, sizeof fuel);
  a->num_connector_types = 5;
  memcpy(a->connector_types, conn, sizeof conn);
  a->sensor_service_value = 42;
  uint32_t ns, svc, nf, nc;
  AAP_SensorType* sensors;
  AAP_FuelType fo[12];
  AAP_EvConnectorType co[11];
  std::fill(std::begin(fo), std::end(fo), 0xEE);
  std::fill(std::begin(co), std::end(co), 0xEE);
  ASSERT_EQ(cfg.aap_config_get_sensors_details(&ns, &sensors, &svc, &nf, fo, &nc, co), 0u);
  EXPECT_EQ(ns, 4u);
  // The sensor list is handed out as a pointer into the record, whereas fuel and connector types
  // are copied into the caller's arrays.
  EXPECT_EQ(sensors, a->sensors);
  EXPECT_EQ(svc, 42u);
  // The count is the stored 5, not the 3 accepted values. Entries keep their index, so slots 1 and
  // 3 still hold the caller's 0xEE.
  EXPECT_EQ(nf, 5u);
  EXPECT_EQ(std::vector<uint32_t>(fo, fo + 5), std::vector<uint32_t>({1, 0xEE, 12, 0xEE, 10}));
  EXPECT_EQ(nc, 5u);
  EXPECT_EQ(std::vector<uint32_t>(co, co + 5), std::vector<uint32_t>({0, 9, 0xEE, 101, 0xEE}));
  EXPECT_TRUE(log.contains("Wrong fuel type value 13. Ignoring", "SERV_CONFIG"));
  EXPECT_TRUE(log.contains("Wrong connector type value 100. Ignoring", "SERV_CONFIG"));

  // One more than the 12 slots of fo, so the list is refused as a whole and its count cleared.
  a->num_fuel_types = 13;
  EXPECT_EQ(cfg.aap_config_get_sensors_details(&ns, &sensors, &svc, &nf, fo, &nc, co), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(nf, 0u);
  EXPECT_TRUE(log.contains("Wrong number of fuel types to register 13", "SERV_CONFIG"));
  // Back to a valid count, so that the next failure can come only from the connector count.
  a->num_fuel_types = 0;
  a->num_connector_types = 12;
  EXPECT_EQ(cfg.aap_config_get_sensors_details(&ns, &sensors, &svc, &nf, fo, &nc, co), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(nc, 0u);
  EXPECT_EQ(cfg.aap_config_get_sensors_details(nullptr, &sensors, &svc, &nf, fo, &nc, co), AAP_ERR_INVALID_PARAMS);
}

TEST_F(Configurations, CertificatesAreBinarySafeCopies) {
  const char pem[] = "-----BEGIN\0KEY\0-----";
  // Drops the literal's closing null but keeps the two embedded ones, giving 20 bytes. A copy that
  // stopped at the first null would hold just the 10 of "-----BEGIN".
  const uint32_t len = sizeof pem - 1;
  a->private_key = static_cast<uint8_t*>(malloc(len));
  memcpy(a->private_key, pem, len);
  a->private_key_len = len;
  std::string key = cfg.aap_config_get_private_key();
  EXPECT_EQ(key, std::string(pem, len));
  a->private_key[0] = 'X';
  EXPECT_EQ(key[0], '-');  // a copy, not the record's bytes

  EXPECT_EQ(cfg.aap_config_get_root_cert(), "");
  EXPECT_TRUE(log.contains("Root certificate is or HUAttributes", "SERV_CONFIG"));
  EXPECT_EQ(none.aap_config_get_client_cert(), "");
  EXPECT_TRUE(log.contains("Client certificate or HUAttributes", "SERV_CONFIG"));
  EXPECT_EQ(none.aap_config_get_private_key(), "");
  EXPECT_TRUE(log.contains("Client key is or HUAttributes", "SERV_CONFIG"));
  // Key bytes never reach the log.
  for (const hu::LogEntry& e : log.entries()) EXPECT_EQ(e.text.find("BEGIN"), std::string::npos) << e.text;
  // The release wipes and frees the record's copies.
  cfg.aap_config_delete_certificates();
  // Pointers and length are reset as well as the memory released, so the later getters return an
  // empty string instead of reading freed bytes.
  EXPECT_EQ(a->private_key, nullptr);
  EXPECT_EQ(a->private_key_len, 0u);
  EXPECT_EQ(a->client_cert, nullptr);
  EXPECT_EQ(a->root_cert, nullptr);
  EXPECT_EQ(cfg.aap_config_get_private_key(), "");
  EXPECT_EQ(cfg.aap_config_get_client_cert(), "");
  none.aap_config_delete_certificates();  // without a record: nothing to do
}

TEST_F(Configurations, VecResolutionsNavigationAndSubscriptions) {
  uint32_t n;
  AAP_VECService* svc;
  ASSERT_EQ(cfg.aap_config_get_vec_details(&n, &svc), 0u);
  // An empty service list is a success with count 0, while an empty resolution list, below, is an
  // error.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(svc, a->vec_services);
  EXPECT_EQ(cfg.aap_config_get_vec_details(nullptr, &svc), AAP_ERR_INVALID_PARAMS);

  AAP_VideoRes* res;
  a->num_video_res = 0;
  EXPECT_EQ(cfg.aap_config_get_video_resolutions(&n, &res), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(cfg.aap_config_get_video_resolutions(nullptr, &res), AAP_ERR_INVALID_PARAMS);
  EXPECT_TRUE(log.contains("Invalid params to get video resolution", "SERV_CONFIG"));

  int32_t interval, ih, iw, icd;
  AAP_NavInstrumentClusterType ct;
  // Width and height differ so that a swap would show: the accessor takes the height output before
  // the width.
  a->nav_icon_width = 64;
  a->nav_icon_height = 32;
  ASSERT_EQ(cfg.aap_config_get_nav_config(&interval, &ih, &iw, &icd, &ct), 0u);
  EXPECT_EQ(ih, 32);
  EXPECT_EQ(iw, 64);
  EXPECT_EQ(cfg.aap_config_get_nav_config(&interval, &ih, nullptr, &icd, &ct), AAP_ERR_INVALID_PARAMS);

  a->num_subscriptions = 2;
  a->subscriptions[0] = AAP_SUBSCRIBE_PHONE;
  a->subscriptions[1] = AAP_SUBSCRIBE_RADIO;
  EXPECT_TRUE(cfg.is_feature_subscribed(AAP_SUBSCRIBE_RADIO));
  EXPECT_FALSE(cfg.is_feature_subscribed(AAP_SUBSCRIBE_NAVIGATION));
  // The phone entry is still in slot 0; the invalid count alone makes the lookup ignore the list.
  a->num_subscriptions = 11;  // not a valid count: nothing counts as subscribed
  EXPECT_FALSE(cfg.is_feature_subscribed(AAP_SUBSCRIBE_PHONE));
  a->num_subscriptions = 0;
}

TEST_F(Configurations, SlotsAreVirtual) {
  // A component may be handed a derived object; the calls go through the table.
  struct Fixed : AAPConfigurations {
    Fixed() : AAPConfigurations(nullptr) {}
    uint32_t aap_config_get_video_fps() override { return 30; }
  };
  Fixed fixed;
  AAPConfigurations& base = fixed;
  // Called through the base type on purpose. Without virtual dispatch this would give 60, the
  // default for a null record, instead of 30.
  EXPECT_EQ(base.aap_config_get_video_fps(), 30u);
}

}  // namespace
