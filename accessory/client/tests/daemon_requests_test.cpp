// The library's configuration and ungated requests against the real daemon,
// running in this process.
#include <hu/logcapture.h>

#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// KEEP_ALIVE: the daemon answers {"result": 1}; both the `_sync` form and
// the reply callback read 1.
TEST_F(LibraryOnDaemonTest, KeepAliveReadsTheDaemonsAnswer) {
  ASSERT_TRUE(start());
  client = jxq_ipod_connect(nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 1);

  struct Seen {
    std::mutex mu;
    std::vector<std::pair<int, int>> replies;  // id, result
  } seen;
  jxq_ipod_set_reply_cb(
      client,
      [](jxq_ipod_client*, uint16_t tid, int result, const char*, void* user) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lk(s->mu);
        s->replies.emplace_back(tid, result);
      },
      &seen);
  int first = jxq_ipod_keep_alive(client), second = jxq_ipod_keep_alive(client);
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard<std::mutex> lk(seen.mu);
      if (seen.replies.size() >= 2) break;
    }
    jxq_ipod_read(client);
  }
  std::lock_guard<std::mutex> lk(seen.mu);
  EXPECT_EQ(seen.replies, (std::vector<std::pair<int, int>>{{first, 1}, {second, 1}}));
}

// A reply callback served by the event thread, and `_sync` requests on this
// thread at once: every `_sync` form gets its own reply, none goes to the
// callback, and the callback still gets the replies of asynchronous requests.
TEST_F(LibraryOnDaemonTest, SyncRepliesAreNotTakenByTheReplyCallback) {
  ASSERT_TRUE(start());
  client = jxq_ipod_connect(nullptr);
  ASSERT_NE(client, nullptr);
  jxq_ipod_set_read_timeout(client, 2, 0);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> ids;
  } seen;
  jxq_ipod_set_reply_cb(
      client,
      [](jxq_ipod_client*, uint16_t tid, int, const char*, void* user) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lk(s->mu);
        s->ids.push_back(tid);
        s->cv.notify_all();
      },
      &seen);
  jxq_ipod_set_loopthread(client, 1);
  int lost = 0;
  for (int i = 0; i < 200; i++)
    if (jxq_ipod_keep_alive_sync(client) != 1) lost++;
  EXPECT_EQ(lost, 0);
  int async = jxq_ipod_keep_alive(client);
  {
    std::unique_lock<std::mutex> lk(seen.mu);
    EXPECT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !seen.ids.empty(); }));
  }
  jxq_ipod_set_loopthread(client, 0);
  std::lock_guard<std::mutex> lk(seen.mu);
  EXPECT_EQ(seen.ids, std::vector<int>{async}) << "only the asynchronous request's reply";
}

}  // namespace
}  // namespace appledevd::test
