// The advance controller's own paths: which adapters exist, argument checks
// before the adapters, and init and destruction whatever the adapters do.
#include <aap/aap_advance_controller.h>
#include <aap/aap_configurations.h>

#include "sdk_test_util.h"

namespace {

// gtest builds a new fixture object for each test, so attrs and rx start fresh every time.
// Controllers receive rx as a shared pointer.
class Advance : public sdktest::SdkTest {
 protected:
  sdktest::Attributes attrs;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
};

// init is not called here, so any adapter that exists is still uninitialised. Sensor source and
// Bluetooth are expected in all three cases, whatever the subscriptions.
TEST_F(Advance, SubscriptionsDecideTheAdapters) {
  struct Case {
    std::vector<AAP_SubscriptionList> features;
    bool playback, browsing, phone;
  } cases[] = {
      {{}, false, false, false},
      {{AAP_SUBSCRIBE_MEDIA_PLAYBACK, AAP_SUBSCRIBE_PHONE, AAP_SUBSCRIBE_MEDIA_BROWSING}, true, true, true},
      {{AAP_SUBSCRIBE_NAVIGATION, AAP_SUBSCRIBE_PHONE}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features.size());
    attrs->num_subscriptions = static_cast<uint32_t>(c.features.size());
    // attrs is reused between cases, so entries of an earlier case stay behind. The third case
    // overwrites two entries and leaves AAP_SUBSCRIBE_MEDIA_BROWSING in subscriptions[2]; browsing
    // must still be absent, because num_subscriptions is 2.
    for (size_t i = 0; i < c.features.size(); i++) attrs->subscriptions[i] = c.features[i];
    AAPConfigurations conf(attrs.a);
    // The first case logs both "not subscribed" lines and the second expects neither, so the log
    // has to be emptied before each constructor runs.
    log.clear();
    AAPAdvanceController ac(&conf, rx);
    EXPECT_NE(ac.sensorSource(), nullptr);
    EXPECT_NE(ac.bluetooth(), nullptr);
    EXPECT_EQ(ac.mediaPlayback() != nullptr, c.playback);
    EXPECT_EQ(ac.mediaBrowsing() != nullptr, c.browsing);
    EXPECT_EQ(ac.phoneStatus() != nullptr, c.phone);
    EXPECT_EQ(log.contains("Media playback feature is not subscribed by application"), !c.playback);
    EXPECT_EQ(log.contains("Phone feature is not subscribed by application"), !c.phone);
    char path[] = "/root";
    char number[] = "123";
    const int absent = 0x10B;
    // Without the adapter 0x10B; an adapter not yet initialised has no
    // endpoint and answers -1.
    EXPECT_EQ(ac.ac_send_media_action(path, 0xD00), c.browsing ? -1 : absent);
    EXPECT_EQ(ac.ac_get_media_info(0, path, 1), c.browsing ? -1 : absent);
    // Depends on the phone adapter alone: the third case gives -1 here but 0x10B for the two media
    // calls above.
    EXPECT_EQ(ac.ac_send_ph_action(number, nullptr, 0xD00), c.phone ? -1 : absent);
    // The path is checked before the adapter.
    EXPECT_EQ(ac.ac_send_media_action(nullptr, 0xD00), 0x101);
    EXPECT_EQ(ac.ac_get_media_info(0, nullptr, 1), 0x101);
  }
}

TEST_F(Advance, ArgumentChecksAndInitThatAlwaysSucceeds) {
  attrs->num_subscriptions = 3;
  attrs->subscriptions[0] = AAP_SUBSCRIBE_MEDIA_PLAYBACK;
  attrs->subscriptions[1] = AAP_SUBSCRIBE_PHONE;
  attrs->subscriptions[2] = AAP_SUBSCRIBE_MEDIA_BROWSING;
  // Declared outside the inner block so that it outlives the controller, which holds a pointer to
  // it.
  AAPConfigurations conf(attrs.a);
  {
    // Without a receiver every adapter fails to initialise; init still
    // answers 0.
    AAPAdvanceController ac(&conf, proj::shared_ptr<proj::ProjReceiver>());
    EXPECT_EQ(ac.init(nullptr), 0);
    for (const char* line : {"Failed to initialize sensor source", "Failed to initialize Bluetooth",
                             "Media playback init failed", "Media browsing init failed",
                             "Phone status init failed"})
      EXPECT_TRUE(log.contains(line, "ADV_CNT_IFACE")) << line;

    // Longer than either length tried, so 255 and 256 both stay inside the buffer and only the
    // length check separates them.
    std::string text(300, 'k');
    EXPECT_EQ(ac.ac_send_bt_auth_data(text.data(), 255, 6), 0);
    EXPECT_EQ(ac.ac_send_bt_auth_data(text.data(), 256, 6), 0x101);
    EXPECT_EQ(ac.ac_send_bt_auth_data(nullptr, 4, 6), 0x101);
    EXPECT_TRUE(log.contains("Invalid param. pcBTdata="));
    uint8_t value[4] = {};
    EXPECT_EQ(ac.ac_send_sensor_data(AAP_SENSOR_SPEED_DATA, 4, nullptr), 0x101);
    // The same call with a real buffer passes the argument check and gets -1 from the
    // uninitialised sensor source.
    EXPECT_EQ(ac.ac_send_sensor_data(AAP_SENSOR_SPEED_DATA, 4, value), -1);
    ac.shutdown();
    EXPECT_TRUE(log.contains("AdvanceController shutdown done"));
    // Drops what init and shutdown logged, so the lines counted below come from the destructor at
    // the end of this block.
    log.clear();
  }
  // Exactly one line each: an adapter destroyed twice or left alive would both fail.
  for (const char* line : {"Destroying SensorSource", "Destroying Bluetoothendpoint",
                           "Destroying MediaPlaybackEndpoint", "Destroying MediaBrowsingEndpoint",
                           "Destroying PhoneStatus Endpoint"})
    EXPECT_EQ(log.find(line).size(), 1u) << line;
}

TEST_F(Advance, WithoutConfigurationNoAdapters) {
  AAPAdvanceController ac(nullptr, rx);
  EXPECT_TRUE(log.contains("Configuration obj is NULL"));
  EXPECT_EQ(ac.sensorSource(), nullptr);
  EXPECT_EQ(ac.init(nullptr), 0);
  // The result is not looked at, so the log line is the evidence that the call stopped early.
  ac.ac_send_bt_ready_to_pair(0);
  EXPECT_TRUE(log.contains("BT end point object not yet created"));
  uint8_t value[4] = {};
  EXPECT_EQ(ac.ac_send_sensor_data(AAP_SENSOR_SPEED_DATA, 4, value), 0x10B);
  char auth[] = "1234";
  // Valid data and length, yet the missing Bluetooth adapter gives 0x101 here, not the 0x10B of
  // the sensor call.
  EXPECT_EQ(ac.ac_send_bt_auth_data(auth, 4, 5), 0x101);
}

}  // namespace
