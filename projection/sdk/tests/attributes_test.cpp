// Head-unit attribute defaults, settings, bounded-set adds and release.
#include <aap/aap_configurations.h>
#include <aap/aap_hu_attributes.h>
#include <cutils/properties.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk_test_util.h"

namespace {

using sdktest::Attributes;

// Checks how the head-unit attribute record is filled, read, bounded and released. Tests build an
// Attributes holder, then look at the raw record through a-> or pass its pointer a.a to the SDK
// functions. Settings are read while the record is being filled, so a test that changes a property
// must do so before it declares its holder. Some values are checked both in the record and through
// AAPConfigurations, and refusals are recognised by the text they leave in the captured log.
class HuAttributes : public sdktest::SdkTest {};

TEST_F(HuAttributes, DefaultsWithoutConfigurationFile) {
  Attributes a;
  EXPECT_STREQ(a->vehicle_make, "Quelm");
  EXPECT_STREQ(a->vehicle_model, "AndroidAuto");
  EXPECT_STREQ(a->vehicle_model_year, "multi");
  EXPECT_STREQ(a->vehicle_id, AAP_DEFAULT_VEHICLE_ID);
  EXPECT_EQ(a->driver_position, 2);
  EXPECT_STREQ(a->hu_make, "Generic");
  EXPECT_STREQ(a->hu_model, "Generic");
  EXPECT_STREQ(a->hu_sw_build, "multi");
  EXPECT_STREQ(a->hu_sw_version, "1.0");
  EXPECT_STREQ(a->display_name, "QuelmAAP");
  EXPECT_STREQ(a->root_cert_file, "/etc/aap_dev_root_cert.ca.pem");
  EXPECT_STREQ(a->client_cert_file, "/etc/aap_dev_hu_cert.date.sign");
  EXPECT_STREQ(a->private_key_file, AAP_DEFAULT_PRIVATE_KEY_FILE);
  EXPECT_EQ(a->root_cert, nullptr);
  EXPECT_EQ(a->root_cert_len, 0u);

  // What the phone is told, read the way the session's components read it.
  AAPConfigurations cfg(a.a);
  uint32_t w, h, depth, par;
  ASSERT_EQ(cfg.aap_config_get_display_parameters(&w, &h, &depth, &par), 0u);
  EXPECT_EQ(std::vector<uint32_t>({w, h, depth, par}), std::vector<uint32_t>({1024, 600, 0, 10000}));
  uint32_t n;
  AAP_VideoRes* res;
  ASSERT_EQ(cfg.aap_config_get_video_resolutions(&n, &res), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(res[0].resolution, (uint32_t)AAP_VIDEO_RES_800x480);
  EXPECT_EQ(res[0].density, 160u);
  EXPECT_EQ(res[0].real_density, 160u);
  EXPECT_EQ(res[0].height_margin, 0);
  // The slot after the only announced resolution must read zero, so a scan of the array finds no
  // second entry.
  EXPECT_EQ(a->video_res[1].resolution, 0u);
  EXPECT_EQ(cfg.aap_config_get_video_codec(), AAP_VIDEO_CODEC_H264_BP_L31);
  EXPECT_EQ(cfg.aap_config_get_video_fps(), 60u);

  uint32_t ns, service, nf, nc;
  AAP_SensorType* sensors;
  // The caller supplies the fuel and connector arrays, sized to the full sets of 12 and 11 that
  // BoundedSetAdds fills, while the sensor list comes back as a pointer.
  AAP_FuelType fuel[12];
  AAP_EvConnectorType conn[11];
  ASSERT_EQ(cfg.aap_config_get_sensors_details(&ns, &sensors, &service, &nf, fuel, &nc, conn), 0u);
  // Comparing whole vectors fixes the order of the four default sensors as well as their number.
  EXPECT_EQ(std::vector<uint32_t>(sensors, sensors + ns),
            std::vector<uint32_t>({AAP_SENSOR_LOCATION_DATA, AAP_SENSOR_DRIVING_STATUS_DATA,
                                   AAP_SENSOR_NIGHT_MODE_DATA, AAP_SENSOR_GPS_SATELLITE_DATA}));
  EXPECT_EQ(nf, 0u);
  EXPECT_EQ(nc, 0u);

  struct Audio {
    AAP_StreamType stream;
    uint32_t codec;
  };
  // The system stream has no default codec: the call still succeeds, but reports codec 0 and a
  // depth of 0 instead of 16.
  for (Audio s : {Audio{AAP_AUDIO_STREAM_MEDIA, PCM_48KHZ_2}, Audio{AAP_AUDIO_STREAM_GUIDANCE, PCM_16KHZ_1},
                  Audio{AAP_AUDIO_STREAM_MICROPHONE, PCM_16KHZ_1}, Audio{AAP_AUDIO_STREAM_SYSTEM, 0}}) {
    // The outputs start with values that are never expected, so a getter that returns success
    // without writing them fails the checks below.
    AAP_AudioCodecType codec = 99;
    uint32_t bps = 99;
    char id[128] = "x";
    ASSERT_EQ(cfg.aap_config_get_audio_config(s.stream, &codec, &bps, id), 0u);
    EXPECT_EQ(codec, s.codec) << s.stream;
    EXPECT_EQ(bps, s.codec ? 16u : 0u) << s.stream;
    EXPECT_STREQ(id, "") << s.stream;
  }
  EXPECT_EQ(a->num_subscriptions, 0u);
  EXPECT_FALSE(cfg.is_feature_subscribed(AAP_SUBSCRIBE_NAVIGATION));
  EXPECT_EQ(a->num_input_devices, 0u);
  EXPECT_EQ(a->touch_screen, nullptr);
  EXPECT_EQ(a->keys, nullptr);
  int32_t interval, ih, iw, icd;
  AAP_NavInstrumentClusterType cluster;
  ASSERT_EQ(cfg.aap_config_get_nav_config(&interval, &ih, &iw, &icd, &cluster), 0u);
  EXPECT_EQ(std::vector<int32_t>({interval, ih, iw, icd, (int32_t)cluster}),
            std::vector<int32_t>({500, 128, 128, 16, 1}));
  EXPECT_EQ(cfg.aap_config_get_viewing_distance(), 450u);
  EXPECT_EQ(cfg.aap_config_get_session_config(), 0u);
  EXPECT_EQ(a->outgoing_queue_limit, 8u * 1024u * 1024u);
  EXPECT_EQ(cfg.aap_config_get_outgoing_queue_limit(), 8u * 1024u * 1024u);
  EXPECT_EQ(aap_hu_attributes_set_defaults(nullptr), AAP_ERR_INVALID_PARAMS);
}

// The session's queue bounds: the defaults, and a record without them (or
// with values below the least) reads as the defaults.
TEST_F(HuAttributes, QueueLimitsFallBackToTheDefaults) {
  Attributes a;
  AAP_QueueLimits l{};
  aap_hu_attributes_queue_limits(a.a, &l);
  EXPECT_EQ(std::vector<uint32_t>({l.requests, l.request_bytes, l.events, l.event_bytes}),
            std::vector<uint32_t>({1024u, 4u << 20, 256u, 8u << 20}));
  // Each limit is judged on its own: 15 requests is too small and reads as 1024, 65536 bytes is
  // kept, 16 events is kept, and 0 event bytes reads as 8 MiB. One bad value does not reset its
  // neighbours.
  a->request_queue_limit = 15;
  a->request_queue_bytes = 65536;
  a->event_queue_limit = 16;
  a->event_queue_bytes = 0;
  aap_hu_attributes_queue_limits(a.a, &l);
  EXPECT_EQ(std::vector<uint32_t>({l.requests, l.request_bytes, l.events, l.event_bytes}),
            std::vector<uint32_t>({1024u, 65536u, 16u, 8u << 20}));
  // Without a record the defaults are still delivered; without an output structure the call must
  // simply return.
  aap_hu_attributes_queue_limits(nullptr, &l);
  EXPECT_EQ(l.requests, 1024u);
  aap_hu_attributes_queue_limits(a.a, nullptr);
}

TEST_F(HuAttributes, KeyPathAndVehicleIdAreSettings) {
  ASSERT_EQ(property_set(AAP_PROP_PRIVATE_KEY_FILE, "/data/keys/hu.key"), 0);
  ASSERT_EQ(property_set(AAP_PROP_VEHICLE_ID, "VIN-1234"), 0);
  Attributes a;
  EXPECT_STREQ(a->private_key_file, "/data/keys/hu.key");
  EXPECT_STREQ(a->vehicle_id, "VIN-1234");
  // Only these two: the other certificate paths keep their built-in values.
  EXPECT_STREQ(a->root_cert_file, "/etc/aap_dev_root_cert.ca.pem");
}

TEST_F(HuAttributes, EmptyOrOverlongSettingsGiveTheDefaults) {
  // An empty property counts as unset, so the vehicle id falls back to the built-in one.
  ASSERT_EQ(property_set(AAP_PROP_VEHICLE_ID, ""), 0);
  // The store refuses values it cannot hold ...
  std::string too_long(300, 'k');
  EXPECT_NE(property_set(AAP_PROP_PRIVATE_KEY_FILE, too_long.c_str()), 0);
  {
    Attributes a;
    EXPECT_STREQ(a->vehicle_id, AAP_DEFAULT_VEHICLE_ID);
    EXPECT_STREQ(a->private_key_file, AAP_DEFAULT_PRIVATE_KEY_FILE);
  }
  // ... and a value written past it comes back cut: it is not used either.
  sdktest::write_file(std::string("/dev/__properties__/") + AAP_PROP_PRIVATE_KEY_FILE, "/" + too_long);
  // One slash plus PROPERTY_VALUE_MAX - 3 letters gives PROPERTY_VALUE_MAX - 2 characters, one
  // fewer than a buffer of that size can hold beside its terminator. A value of this length must
  // be used whole and not be taken for a cut one.
  std::string just_fits = "/" + std::string(PROPERTY_VALUE_MAX - 3, 'i');
  ASSERT_EQ(property_set(AAP_PROP_VEHICLE_ID, just_fits.c_str()), 0);
  // Cleared so that the message checked below can only come from filling the next record.
  log.clear();
  Attributes a;
  EXPECT_STREQ(a->private_key_file, AAP_DEFAULT_PRIVATE_KEY_FILE);
  EXPECT_TRUE(log.contains("Value of ro.projection.private_key_file is too long", "XML_CONFIG"));
  EXPECT_STREQ(a->vehicle_id, just_fits.c_str());
}

TEST_F(HuAttributes, BoundedSetAdds) {
  struct Case {
    const char* name;
    void (*add)(AAP_HUAttributes*, uint32_t);
    // A pointer to the counter member lets one loop reset and read the counter of whichever set is
    // under test.
    uint32_t AAP_HUAttributes::*count;
    uint32_t capacity;
    const char* full;
    const char* redundant;
  };
  const Case cases[] = {
      {"pairing", safe_add_to_bt_pair_array, &AAP_HUAttributes::num_pairing_methods, 4,
       "Maximum BT pairing types limit reached 4(4)", "Found redundant BT pairing method"},
      {"sensors", safe_add_to_sensor_src_array, &AAP_HUAttributes::num_sensors, 22,
       "Maximum sensors limit reached 22", "Found redundant sensors"},
      {"fuel", safe_add_to_fuel_types_array, &AAP_HUAttributes::num_fuel_types, 12,
       "Maximum Fuel types limit reached 12", "Found redundant fuel types"},
      {"connectors", safe_add_to_connector_types_array, &AAP_HUAttributes::num_connector_types, 11,
       "Maximum Connector types limit reached 11", "Found redundant connectors types"},
  };
  for (const Case& c : cases) {
    Attributes a;
    // The defaults may already hold entries, as the sensors do. Zeroing the counter is enough to
    // empty a set; stale array values behind it must not count as duplicates.
    a.a->*c.count = 0;
    log.clear();
    // 100 lies outside the values added later, so only the second add of it is redundant.
    c.add(a.a, 100);
    c.add(a.a, 100);
    EXPECT_EQ(a.a->*c.count, 1u) << c.name;
    EXPECT_TRUE(log.contains(c.redundant, "XML_CONFIG")) << c.name;
    // Together with the 100 already stored this fills the set exactly: for pairing, 100, 1, 2 and
    // 3 make 4.
    for (uint32_t v = 1; v < c.capacity; v++) c.add(a.a, v);
    EXPECT_EQ(a.a->*c.count, c.capacity) << c.name;
    // A byte copy of the whole record shows that an add to a full set changes neither the counter
    // nor anything past the array's end.
    AAP_HUAttributes before = *a.a;
    // 500 is not in the set yet, so it is refused for lack of room and not as a duplicate.
    c.add(a.a, 500);
    EXPECT_TRUE(log.contains(c.full, "XML_CONFIG")) << c.name;
    EXPECT_EQ(memcmp(&before, a.a, sizeof before), 0) << c.name;
    c.add(nullptr, 1);  // nothing happens
  }
  Attributes a;
  // Entries must be stored from index 0 in the order they were added.
  a->num_pairing_methods = 0;
  safe_add_to_bt_pair_array(a.a, AAP_BT_PAIRING_NUMERIC);
  safe_add_to_bt_pair_array(a.a, AAP_BT_PAIRING_PIN);
  EXPECT_EQ(a->pairing_methods[0], (uint32_t)AAP_BT_PAIRING_NUMERIC);
  EXPECT_EQ(a->pairing_methods[1], (uint32_t)AAP_BT_PAIRING_PIN);
}

TEST_F(HuAttributes, FreeReleasesEverythingOwned) {
  // The leak checker of the sanitizer build fails this test if anything stays.
  Attributes a;
  // The record takes ownership of these blocks, and they come from the C allocator to match the
  // release.
  a->root_cert = static_cast<uint8_t*>(malloc(10));
  a->client_cert = static_cast<uint8_t*>(malloc(10));
  a->private_key = static_cast<uint8_t*>(malloc(10));
  a->touch_screen = static_cast<AAP_TouchScreenInfo*>(calloc(1, sizeof(AAP_TouchScreenInfo)));
  a->touch_pad = static_cast<AAP_TouchPadInfo*>(calloc(1, sizeof(AAP_TouchPadInfo)));
  a->keys = static_cast<AAP_KeyInfo*>(calloc(1, sizeof(AAP_KeyInfo)));
  // The count stays at 1 while two slots are filled, so a release that stopped at num_radios would
  // leak the second.
  a->num_radios = 1;
  a->radios[0] = static_cast<AAP_RadioConfig*>(calloc(1, sizeof(AAP_RadioConfig)));
  // An open radio group past the count is owned too.
  a->radios[1] = static_cast<AAP_RadioConfig*>(calloc(1, sizeof(AAP_RadioConfig)));
  // Taking the address of the pointer lets the release clear it, which makes the repeated call
  // below harmless.
  aap_hu_attributes_free(&a.a);
  EXPECT_EQ(a.a, nullptr);
  aap_hu_attributes_free(&a.a);
  aap_hu_attributes_free(nullptr);
}

TEST(RecordLayouts, PointerRecordsUseTheHostPointerSize) {
  EXPECT_EQ(offsetof(AAP_CommEvent, payload) % alignof(void*), 0u);
  // 24 bytes with 8-byte pointers, 20 with 4-byte ones.
  EXPECT_EQ(sizeof(AAP_CommEvent), 16 + sizeof(void*));
  EXPECT_EQ(sizeof(AAP_CallbackList), 19 * sizeof(void*));
  // These two sizes are plain numbers that do not scale with the pointer size, so a field change
  // that alters either layout fails here.
  EXPECT_EQ(sizeof(AAP_ExtAttributes), 8760u);
  EXPECT_EQ(sizeof(AAP_Attributes), 3056u);
}

}  // namespace
