// Handler core: parameter texts, context selection, pools, release and
// reset, and the immediate answers of types without executor.
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include "rig.h"

namespace {

using namespace iap1test;

TEST(Iap1Param, FindsValuesAndStopsAtALongerKey) {
  struct Case {
    const char* text;
    const char* key;
    int len;
    const char* value;
  };
  const Case cases[] = {
      {"type=1;dal=0;product=4704", "product", 4, "4704"},
      {"type=1;dal=0;product=4704", "type", 1, "1"},
      {"type=1;dal=0;product=4704", "mode", 0, ""},
      {"typex=3;type=1", "type", 0, ""},  // the longer key ends the search
      {"dal=1;typex=3;type=1", "type", 0, ""},
      {"type=", "type", 0, ""},
      {"a=1;b=two words;c=3", "b", 9, "two words"},
      {"", "type", 0, ""},
  };
  for (const auto& k : cases) {
    char out[64];
    EXPECT_EQ(iap1_param(k.key, k.text, out, sizeof out), k.len) << k.text << " / " << k.key;
    EXPECT_STREQ(out, k.value) << k.text << " / " << k.key;
  }
  EXPECT_EQ(iap1_param_int("index=42;view=3", "view"), 3);
  EXPECT_EQ(iap1_param_int("index=42", "view"), 0);
  char small[4];
  EXPECT_EQ(iap1_param("k", "k=123456", small, sizeof small), 6);
  EXPECT_STREQ(small, "123");
  // Texts go on as valid UTF-8, cut between characters.
  EXPECT_EQ(iap1_param("k", "k=12\xC3\xA9", small, sizeof small), 4);
  EXPECT_STREQ(small, "12");
  char out[64];
  iap1_param("app", "app=com.\xC3\x28.\xF0\x9F\x8E;x=1", out, sizeof out);
  EXPECT_STREQ(out, "com.\xEF\xBF\xBD(.");
}

class Iap1Core : public ::testing::Test {
 protected:
  void SetUp() override { fresh_engine(); }
};

TEST_F(Iap1Core, SampleRateBeforeTheDeviceToldOne) {
  Device d(5);
  ASSERT_EQ(post(3, 5, 23, "", &d.session), 0);
  ASSERT_EQ(HostDouble::get().result_count(), 1u);
  serialize_value* t = HostDouble::get().result(0);
  EXPECT_EQ(tree_int(t, "sample_rate"), 0);
  EXPECT_EQ(serialize_hash_count(t), 1u);
  serialize_free(t);
}

// The transports a device can come over start identification (the CarPlay
// tunnel, 4, too); anything else is refused without a frame.
TEST_F(Iap1Core, StartRefusesUnknownTransports) {
  for (const char* start : {"type=12;dal=0;product=0", "type=3;dal=0;product=0", "type=;dal=0"}) {
    SCOPED_TRACE(start);
    Device d(5);
    EXPECT_EQ(post(3, 5, 5, start, &d.session), -1);
    EXPECT_TRUE(HostDouble::get().frames().empty());
  }
  for (const char* start : {"type=4;dal=1;product=0", "type=2;dal=0;product=0"}) {
    SCOPED_TRACE(start);
    fresh_engine();
    Device d(5);
    EXPECT_EQ(post(3, 5, 5, start, &d.session), IAP1_WAITING);
    ASSERT_EQ(HostDouble::get().frames().size(), 1u);
  }
}

TEST_F(Iap1Core, TypesWithoutExecutorFailAtOnce) {
  struct Case {
    uint32_t type;
    const char* key;
  };
  const Case cases[] = {{10, "playpaused"},           {106, "current_draw"},
                        {107, "if_charge"},            {108, "items_played"},
                        {109, "collection_played"},    {110, "play_selected"},
                        {111, "start_lib_update"},     {112, "stop_lib_update"},
                        {113, "mlid_got"},             {115, "resume_lib_update"},
                        {116, "power_source_update"},  {118, "start_dev_audio_route"},
                        {119, "stop_dev_audio_route"}, {120, "set_update_item"},
                        {131, "track_inc"},            {132, "track_dec"},
                        {133, "track_normal"}};
  Device d(5);
  for (const auto& k : cases) {
    size_t before = HostDouble::get().result_count();
    EXPECT_EQ(post(3, 5, k.type, "", &d.session), 0);
    ASSERT_EQ(HostDouble::get().result_count(), before + 1) << k.type;
    serialize_value* t = HostDouble::get().result(before);
    EXPECT_EQ(tree_int(t, k.key), -1) << k.type;
    EXPECT_EQ(tree_text(t, "error"), "Feature not supported for protocol IAP1");
    serialize_free(t);
  }
  EXPECT_TRUE(HostDouble::get().frames().empty());
  // A type that no executor serves yet and that has no failure answer
  // delivers nothing.
  size_t before = HostDouble::get().result_count();
  EXPECT_EQ(post(3, 5, 7, "", &d.session), 0);
  EXPECT_EQ(HostDouble::get().result_count(), before);
}

TEST_F(Iap1Core, StartupTextIsKept) {
  EXPECT_EQ(post(0, 0, 117, "bluetooth_mac_address=00:11:22:33:44:55", nullptr), 0);
  EXPECT_STREQ(iap1_startup_text(), "bluetooth_mac_address=00:11:22:33:44:55");
  std::string long_text(3000, 'x');
  EXPECT_EQ(post(0, 0, 117, long_text, nullptr), 0);
  EXPECT_EQ(strlen(iap1_startup_text()), 1025u);
  for (int i = 0; i < IAP1_CONTEXTS; i++) EXPECT_EQ(iap1_context_at(i)->free, 1);
}

int in_use_contexts(uint32_t device) {
  int n = 0;
  for (int i = 0; i < IAP1_CONTEXTS; i++) {
    iap1_context* c = iap1_context_at(i);
    if (!c->free && c->device && c->device->device_id == device) n++;
  }
  return n;
}

TEST_F(Iap1Core, RemovalReleasesEveryContextOfTheDevice) {
  Device a(5), b(6);
  post(3, 5, 23, "", &a.session);
  post(4, 5, 23, "", &a.session);  // a second context of the same device
  post(8, 6, 23, "", &b.session);
  ASSERT_EQ(in_use_contexts(5), 2);
  ASSERT_EQ(in_use_contexts(6), 1);
  // Unknown device: nothing changes.
  EXPECT_EQ(post(99, 99, 53, "", nullptr), 0);
  EXPECT_EQ(in_use_contexts(5), 2);
  EXPECT_EQ(in_use_contexts(6), 1);
  EXPECT_EQ(post(5, 5, 53, "", nullptr), 0);
  EXPECT_EQ(in_use_contexts(5), 0);
  EXPECT_EQ(in_use_contexts(6), 1);
  int records = 0;
  for (int i = 0; i < IAP1_DEVICE_RECORDS; i++) records += !iap1_device_record_at(i)->free;
  EXPECT_EQ(records, 1);
  // A frame for the removed device is dropped.
  const uint8_t f[] = {0x55, 0x02, 0x00, 0x23, 0xDB};
  iap1_handler_msg m{5, 255, 1, sizeof f, const_cast<uint8_t*>(f)};
  EXPECT_EQ(iap1_handler_process(&m, &a.session), 0);
}

TEST_F(Iap1Core, PoolsRunOutWithAClearFailure) {
  std::vector<std::unique_ptr<Device>> devs;
  for (uint32_t id = 1; id <= 8; id++) {
    devs.push_back(std::make_unique<Device>(id));
    ASSERT_EQ(post(id, id, 23, "", &devs.back()->session), 0);
  }
  hu::LogCapture log;
  Device ninth(9);
  EXPECT_EQ(post(9, 9, 23, "", &ninth.session), -1) << "no free device record";
  EXPECT_TRUE(log.contains("no free device record"));
  post(20, 1, 23, "", &devs[0]->session);
  post(21, 1, 23, "", &devs[0]->session);
  EXPECT_EQ(post(22, 1, 23, "", &devs[0]->session), -1) << "no free context";
  EXPECT_TRUE(log.contains("no free context"));
}

TEST_F(Iap1Core, ResetGivesTheNextStartIdpsAgain) {
  Rig rig({.accept_idps = false});
  rig.start();
  ASSERT_TRUE(rig.wait_sim(0x00, 0x13));  // older procedure after the refusal
  iap1_context* c = nullptr;
  for (int i = 0; i < IAP1_CONTEXTS; i++)
    if (!iap1_context_at(i)->free) c = iap1_context_at(i);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->idps_allowed, 0);
  size_t sent = rig.sim->received_count();
  // A second start on the same context does not try IDPS again...
  rig.start();
  ASSERT_TRUE(rig.pump_until([&] { return rig.sim->received_count() > sent; }));
  EXPECT_EQ(rig.sim->received()[sent].command, 0x13);
  // ...but after the reset it does.
  EXPECT_EQ(post(0, 0, 50, "", nullptr), 0);
  for (int i = 0; i < IAP1_CONTEXTS; i++) EXPECT_EQ(iap1_context_at(i)->free, 1);
  sent = rig.sim->received_count();
  rig.start();
  ASSERT_TRUE(rig.pump_until([&] { return rig.sim->received_count() > sent; }));
  EXPECT_EQ(rig.sim->received()[sent].command, 0x38);
}

// Builds a raw device frame and posts it as the core does.
int post_frame(ipod_device_session* s, const iap1sim::Frame& f) {
  auto bytes = iap1sim::encode(f);
  iap1_handler_msg m{s->id, 255, 1, static_cast<uint32_t>(bytes.size()), bytes.data()};
  return iap1_handler_process(&m, s);
}

TEST_F(Iap1Core, FrameReachesTheContextWhoseExecutorWaits) {
  Device d(5);
  post(3, 5, 23, "", &d.session);                          // context A: no executor
  ASSERT_EQ(post(4, 5, 5, "type=0;dal=0;product=0", &d.session), IAP1_WAITING);  // B waits
  iap1_context* a = nullptr;
  iap1_context* b = nullptr;
  for (int i = 0; i < IAP1_CONTEXTS; i++) {
    iap1_context* c = iap1_context_at(i);
    if (c->free) continue;
    (c->handle == 3 ? a : b) = c;
  }
  ASSERT_TRUE(a && b);
  a->started = b->started = 1;
  ASSERT_EQ(b->step, 1);
  // The ACK of the IDPS start, refused: B falls back to the older procedure.
  iap1sim::Frame ack;
  ack.lingo = 0x00;
  ack.command = 0x02;
  ack.has_tid = true;
  ack.tid = 0;
  ack.payload = {0x04, 0x38};
  EXPECT_EQ(post_frame(&d.session, ack), 0);
  EXPECT_EQ(b->idps_allowed, 0);
  EXPECT_EQ(b->executor, iap1_legacy_executor);
  EXPECT_EQ(a->idps_allowed, 1);
  EXPECT_EQ(a->count, 0u);
  // Without any executor a frame the interpreter leaves is handed back.
  post(4, 5, 53, "", nullptr);
  post(3, 5, 23, "", &d.session);
  for (int i = 0; i < IAP1_CONTEXTS; i++)
    if (!iap1_context_at(i)->free) iap1_context_at(i)->started = 1;
  ack.has_tid = false;
  EXPECT_EQ(post_frame(&d.session, ack), IAP1_NOT_EVENT);
  // Frames over the buffer size are refused.
  std::vector<uint8_t> big(IAP1_BUFFER_SIZE + 1, 0);
  iap1_handler_msg m{5, 255, 1, static_cast<uint32_t>(big.size()), big.data()};
  EXPECT_EQ(iap1_handler_process(&m, &d.session), -1);
}

// Without a waiting executor a device's frame goes to the context that
// speaks with the device, not to one a client's request opened earlier in
// the pool (it has not started and would take the frame for the start of an
// identification, losing it).
TEST_F(Iap1Core, UnsolicitedFrameGoesToTheContextThatSpeaksWithTheDevice) {
  Device d(5);
  post(3, 5, 23, "", &d.session);  // a client's context, first in the pool
  ASSERT_EQ(post(4, 5, 5, "type=0;dal=0;product=0", &d.session), IAP1_WAITING);
  iap1_context* client = nullptr;
  iap1_context* device = nullptr;
  for (int i = 0; i < IAP1_CONTEXTS; i++) {
    iap1_context* c = iap1_context_at(i);
    if (c->free) continue;
    (c->handle == 3 ? client : device) = c;
  }
  ASSERT_TRUE(client && device);
  ASSERT_LT(client, device);
  // Identification over: the device's context started and waits for nothing.
  device->started = 1;
  device->executor = nullptr;
  size_t from = HostDouble::get().result_count();
  size_t sent = HostDouble::get().frames().size();
  iap1sim::Frame ev;
  ev.lingo = 0x03;  // display remote event 3: playing
  ev.command = 0x09;
  ev.has_tid = true;
  ev.tid = 0x4000;
  ev.payload = {3, 1};
  EXPECT_EQ(post_frame(&d.session, ev), 0);
  long at = HostDouble::get().find_event("play_status_changed", from);
  ASSERT_GE(at, 0);
  serialize_value* t = HostDouble::get().result(static_cast<size_t>(at));
  EXPECT_EQ(tree_int(t, "play_state"), 1);
  serialize_free(t);
  EXPECT_EQ(device->cached.play_state, 1);
  EXPECT_EQ(client->started, 0);
  EXPECT_EQ(HostDouble::get().frames().size(), sent) << "no identification started";
}

TEST_F(Iap1Core, RequestBeforeStartUsesTheMessagesSession) {
  Device d(5);
  post(3, 5, 23, "", &d.session);
  iap1_context* c = nullptr;
  for (int i = 0; i < IAP1_CONTEXTS; i++)
    if (!iap1_context_at(i)->free) c = iap1_context_at(i);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->session, &d.session);
  EXPECT_EQ(c->handle, 3u);
  EXPECT_EQ(c->cached.track_index, -2);
  EXPECT_EQ(c->idps_allowed, 1);
}

}  // namespace
