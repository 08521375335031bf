// The library's configuration and ungated requests against the real daemon,
// running in this process.
#include <hu/logcapture.h>

#include <cstring>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

class LibraryOnDaemonTest : public DaemonTest {
 protected:
  void TearDown() override {
    if (client) jxq_ipod_close(client);
    client = nullptr;
    DaemonTest::TearDown();
  }
  jxq_ipod_client* client = nullptr;
};

TEST_F(LibraryOnDaemonTest, ConfigurationRequestsBeforeAnySession) {
  config("[System Info]\nacc_name=Test car\n");
  ASSERT_TRUE(start());
  client = jxq_ipod_connect(nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(jxq_ipod_is_ready(client), 0);

  char value[JXQIPOD_CONFIG_VALUE_SIZE];
  EXPECT_EQ(jxq_ipod_get_config_sync(client, "acc_name", value), 1);
  EXPECT_STREQ(value, "Test car");

  EXPECT_EQ(jxq_ipod_set_config_sync(client, "acc_model", "Model 9"), 1);
  EXPECT_EQ(jxq_ipod_get_config_sync(client, "acc_model", value), 1);
  EXPECT_STREQ(value, "Model 9");

  // A value as long as the daemon keeps fits the buffer whole.
  std::string long_value(255, 'x');
  EXPECT_EQ(jxq_ipod_set_config_sync(client, "acc_model", long_value.c_str()), 1);
  EXPECT_EQ(jxq_ipod_get_config_sync(client, "acc_model", value), 1);
  EXPECT_EQ(std::string(value), long_value);

  // No client may point the daemon at a plug-in.
  hu::LogCapture log;
  EXPECT_EQ(jxq_ipod_set_config_sync(client, "usb_host_plugin", "/tmp/evil.so"), 0);
  EXPECT_TRUE(log.contains("Error: key 'usb_host_plugin' is read-only!"));
  EXPECT_EQ(jxq_ipod_set_config_sync(client, "no_such_key", "1"), 0);
  EXPECT_TRUE(log.contains("the config does not support key 'no_such_key'!"));
  EXPECT_EQ(jxq_ipod_get_config_sync(client, "no_such_key", value), -1);
  EXPECT_EQ(jxq_ipod_get_config_sync(client, "acc_serialnum", value), 0);
}

TEST_F(LibraryOnDaemonTest, UngatedRequestsReachTheDaemon) {
  ASSERT_TRUE(start());
  DeviceSpec spec;
  add_device(spec);
  client = jxq_ipod_connect(nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(jxq_ipod_is_ready(client), 0);

  serialize_value* state = jxq_ipod_health_examine(client, "iap-state", nullptr);
  ASSERT_EQ(serialize_type(state), SERIALIZE_TYPE_ARRAY);
  EXPECT_EQ(serialize_array_count(state), 1u);
  EXPECT_STREQ(serialize_get_string(serialize_hash_get(serialize_array_get(state, 0), "serial")),
               "SER1");
  serialize_free(state);

  EXPECT_GT(jxq_ipod_send_accessory_wifi_configuration_information(client, "CarNet", "pass phrase",
                                                                    0x102, 11),
            0);
  // The daemon answers nothing to it: a later request shows it was handled.
  char value[JXQIPOD_CONFIG_VALUE_SIZE];
  EXPECT_EQ(jxq_ipod_get_config_sync(client, "acc_serialnum", value), 0);
  std::string ssid;
  int type = -1, channel = -1;
  on_loop([&] {
    ssid = ctx_->accessory_wifi_ssid;
    type = ctx_->accessory_wifi_security_type;
    channel = ctx_->accessory_wifi_channel;
  });
  EXPECT_EQ(ssid, "CarNet");
  EXPECT_EQ(type, 2);
  EXPECT_EQ(channel, 11);

  // Gated requests stay on this side until a session is open.
  EXPECT_EQ(jxq_ipod_play(client), 0);
  ASSERT_EQ(jxq_ipod_open_session_sync(client, 0), 1);
  EXPECT_GT(jxq_ipod_play(client), 0);
}

}  // namespace
}  // namespace appledevd::test
