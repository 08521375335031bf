// The session through its entry points: gate, work items, lifecycle with a
// phone over TCP, failures, operations and attributes.
#include <gtest/gtest.h>
#include <hu/failalloc.h>
#include <hu/testroot.h>

#include <aap/aap_api.h>
#include <aap/usb_double.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <projproto/input.pb.h>

#include "session_fixture.h"

namespace sessiontest {
namespace {

// ------------------------------------------------------------ create, ids

TEST(SessionCreate, IdsAreNonzeroAndUniqueAmongLiveSessions) {
  Recorder rec;
  AAP_CreateSessionReq req{};
  AAP_SessionHandle* a = nullptr;
  AAP_SessionHandle* b = nullptr;
  ASSERT_EQ(aap_service_create_session(&a, &req, Recorder::cb, &rec), 0u);
  ASSERT_EQ(aap_service_create_session(&b, &req, Recorder::cb, &rec), 0u);
  EXPECT_NE(a->session_id, 0u);
  EXPECT_NE(b->session_id, 0u);
  EXPECT_NE(a->session_id, b->session_id);
  // Defaults only: no certificate file is read.
  EXPECT_EQ(a->hu_attributes->root_cert_len, 0u);
  EXPECT_EQ(a->transport_iface->tcp_listener(), nullptr);
  EXPECT_EQ(aap_service_destroy_session(&a), 0u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(aap_service_destroy_session(&b), 0u);
  EXPECT_EQ(aap_service_destroy_session(&b), 0x101u);
  EXPECT_EQ(aap_service_destroy_session(nullptr), 0x101u);
  EXPECT_EQ(aap_service_create_session(nullptr, &req, Recorder::cb, &rec), 0x101u);
}

std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST(SessionCreate, ConfigurationFileAndNegativeMargin) {
  hu::test::TempRoot root;
  std::string xml = readFile(std::string(PROJSDK_FIXTURES) + "/hu_config.xml");
  ASSERT_FALSE(xml.empty());
  Recorder rec;
  hu::LogCapture logs;
  AAP_CreateSessionReq req{};
  const std::string path = root.dir() + "/hu.xml";
  snprintf(req.config_file, sizeof req.config_file, "%s", path.c_str());
  auto write = [&](const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  write(xml);
  AAP_SessionHandle* s = nullptr;
  ASSERT_EQ(aap_service_create_session(&s, &req, Recorder::cb, &rec), 0u);
  EXPECT_EQ(s->hu_attributes->display_width, 1280u);
  // The certificate files are absent here: warnings only.
  EXPECT_TRUE(logs.contains("Failed to set the client certificate"));
  EXPECT_EQ(aap_service_destroy_session(&s), 0u);

  const std::string from = "<height_margin>0</height_margin>";
  xml.replace(xml.find(from), from.size(), "<height_margin>-4</height_margin>");
  write(xml);
  s = reinterpret_cast<AAP_SessionHandle*>(1);
  EXPECT_EQ(aap_service_create_session(&s, &req, Recorder::cb, &rec), 0x101u);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(logs.contains("Margins can't be negative. WM=0, HM=-4"));
  EXPECT_TRUE(logs.contains("Calling destroy session due to create session failure"));
}

// ------------------------------------------------------------ gate

TEST_F(SessionLink, GateAcceptsByState) {
  struct Case {
    uint32_t code;
    uint32_t state;
    uint32_t want;
  } cases[] = {
      {E_AAP_REQ_STOP_SESSION, 0, 0x108},
      {E_AAP_REQ_SEND_TOUCH, 0, 0x108},
      {E_AAP_REQ_SEND_KEY_INPUT, 0, 0x108},
      {E_AAP_REQ_UPDATE_TOUCHPAD_SENS, 0, 0x108},
      {E_AAP_REQ_CREATE_SESSION, 0, 0x108},
      {E_AAP_REQ_DESTROY_SESSION, 0, 0x108},
      {0x1FFF, 0, 0x108},
      {0x201C, 0, 0x108},
      {E_AAP_REQ_SET_CERT_VERIFICATION_TIME, 0, 0},
      {E_AAP_REQ_DEV_CONN_STATUS, 0, 0},
      {E_AAP_REQ_READY_TO_SWITCH, 0, 0},
      {E_AAP_REQ_AAP_SUPPORTED_DEV, 0, 0},
      {0x201B, 0, 0},
      {E_AAP_REQ_START_SESSION, 0x300, 0x108},
      {E_AAP_REQ_START_SESSION, 0x301, 0x108},
      {E_AAP_REQ_SET_ATTRIBUTES, 0x302, 0x108},
      {E_AAP_REQ_SET_EXTENDED_ATTRIBUTES, 0x301, 0x108},
      {E_AAP_REQ_CREATE_SESSION, 0x302, 0x108},
      {E_AAP_REQ_SEND_TOUCH, 0x301, 0},
      {E_AAP_REQ_UPDATE_PLAYER_INFO, 0x300, 0},
  };
  for (const Case& c : cases) {
    s->state.store(c.state);
    EXPECT_EQ(request(c.code, nullptr, 0), c.want) << std::hex << c.code << " in " << c.state;
  }
  s->state.store(0);
  EXPECT_TRUE(logs.contains("Session must not be started"));
  EXPECT_TRUE(logs.contains("Session needs to be stopped"));
  EXPECT_TRUE(logs.contains("This request cant be accepted now (Invalid session state)"));
  AAP_CommRequest* none = nullptr;
  EXPECT_EQ(aap_service_session_process_request(s, none, nullptr, nullptr), 0x101u);
  EXPECT_EQ(aap_service_session_process_request(nullptr, none, nullptr, nullptr), 0x101u);
}

// ------------------------------------------------------------ work items

TEST_F(SessionLink, WrongPayloadSizesFailWithTheRequestsName) {
  struct Case {
    uint32_t code;
    uint32_t size;
    const char* name;
  } cases[] = {
      {E_AAP_REQ_SEND_TOUCH, 135, "E_AAP_REQ_SEND_TOUCH"},
      {E_AAP_REQ_SEND_KEY_INPUT, 17, "E_AAP_REQ_SEND_KEY_INPUT"},
      {E_AAP_REQ_SET_STREAM_FOCUS, 8, "E_AAP_REQ_SET_STREAM_FOCUS"},
      {E_AAP_REQ_AUDIO_SETUP_NOTI, 4, "E_AAP_REQ_AUDIO_SETUP_NOTI"},
      {E_AAP_REQ_SEND_VEHICLE_DATA, 3999, "E_AAP_REQ_SEND_VEHICLE_DATA"},
      {E_AAP_REQ_SEND_ACTION, 2047, "E_AAP_REQ_SEND_ACTION"},
      {E_AAP_REQ_BT_AUTH_DATA, 0, "E_AAP_REQ_BT_AUTH_DATA"},
      {E_AAP_REQ_BT_ON_PAIR, 2, "E_AAP_REQ_BT_ON_PAIR"},
      {E_AAP_REQ_MEDIA_BROWSE, 263, "E_AAP_REQ_MEDIA_BROWSE"},
      {E_AAP_REQ_UPDATE_PLAYER_INFO, 1031, "E_AAP_REQ_UPDATE_PLAYER_INFO"},
      {E_AAP_REQ_UPDATE_TOUCHPAD_SENS, 8, "E_AAP_REQ_UPDATE_TOUCHPAD_SENSITIVITY"},
      {E_AAP_REQ_CALL_AVAILABLE, 4, "UNKNOWN"},
      {E_AAP_REQ_AAP_SUPPORTED_DEV, 2044, "UNKNOWN"},
      {E_AAP_REQ_READY_TO_SWITCH, 8, "UNKNOWN"},
      {E_AAP_REQ_DEV_CONN_STATUS, 136, "UNKNOWN"},
  };
  s->state.store(AAP_SESSION_STATE_CONNECTED);
  std::vector<uint8_t> zeros(9000, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(request(c.code, zeros.data(), c.size), 0u);
    EXPECT_TRUE(rec.error(0x101, c.name)) << std::hex << c.code;
  }
  // Eleven pointers never reach the input source.
  AAP_TouchEvent t{};
  t.num_pointers = 11;
  ASSERT_EQ(request(E_AAP_REQ_SEND_TOUCH, t), 0u);
  EXPECT_TRUE(rec.error(0x101, "E_AAP_REQ_SEND_TOUCH"));
  EXPECT_TRUE(logs.contains("Invalid touch events. NP=11"));
  s->state.store(0);
  ASSERT_EQ(request(E_AAP_REQ_SET_ATTRIBUTES, zeros.data(), 3000), 0u);
  EXPECT_TRUE(rec.error(0x101, "E_AAP_REQ_SET_ATTRIBUTES"));
  ASSERT_EQ(request(E_AAP_REQ_SET_EXTENDED_ATTRIBUTES, zeros.data(), 8761), 0u);
  EXPECT_TRUE(rec.error(0x101, "E_AAP_REQ_SET_EXTENDED_ATTRIBUTES"));
  EXPECT_TRUE(logs.contains("Invalid touch request received.Got=135, Exp=136"));

  // A short start record is a failed start, not an error event.
  ASSERT_EQ(request(E_AAP_REQ_START_SESSION, zeros.data(), 300), 0u);
  Event e;
  ASSERT_TRUE(rec.status(0, 0x101, &e));
  EXPECT_EQ(e.session_id, s->session_id);
  EXPECT_EQ(s->state.load(), 0u);
  EXPECT_TRUE(logs.contains("Invalid start session req. Got 300 and expected 304"));
}

TEST_F(SessionLink, UnknownCodesAndForeignSerials) {
  drain();
  EXPECT_TRUE(logs.contains("Unknown message request 0X201B") || logs.contains("Unknown message request 0x201b"));
  snprintf(s->current_device.serial, sizeof s->current_device.serial, "SER0");
  s->current_device.device_type = AAP_DEVICE_TYPE_USB;
  s->device_alive.store(true);
  AAP_DevConnStatus st{};
  st.status = AAP_DEV_DISCONNECTED;
  st.device = coretest::device(AAP_DEVICE_TYPE_USB, "Other", "OTHER");
  ASSERT_EQ(request(E_AAP_REQ_DEV_CONN_STATUS, st), 0u);
  drain();
  EXPECT_TRUE(s->device_alive.load());
  EXPECT_TRUE(logs.contains("Device SerialID mismatch: Expected:SER0, Got:OTHER"));
  st.device = coretest::device(AAP_DEVICE_TYPE_USB, "This", "SER0");
  ASSERT_EQ(request(E_AAP_REQ_DEV_CONN_STATUS, st), 0u);
  drain();
  EXPECT_FALSE(s->device_alive.load());
  memset(&s->current_device, 0, sizeof s->current_device);

  int32_t t = 1700000000;
  ASSERT_EQ(request(E_AAP_REQ_SET_CERT_VERIFICATION_TIME, &t, 4), 0u);
  drain();
  EXPECT_EQ(s->cert_time_set, 1);
  EXPECT_EQ(s->cert_verification_time, 1700000000);
  // Only errors and the marker reached the application.
  EXPECT_EQ(rec.count([](const Event& e) { return e.type != E_AAP_EVENT_ERROR; }), 0u);
}

TEST_F(SessionLink, StatusFilterKeepsTheStateInStep) {
  // 0x304 passes in state 0; other statuses are dropped there.
  phoneConnects();
  AAP_EventWrapper w{};
  AAP_SessionInfo info{};
  info.state = AAP_SESSION_STATE_DISCONNECTED;
  info.reason = 7;
  w.type = E_AAP_EVENT_SESSION_STATUS;
  w.data = &info;
  w.size = sizeof info;
  create_and_add_event_queue(s, s->session_id, &w);
  drain();
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_SESSION_STATUS; }), 1u);

  s->state.store(AAP_SESSION_STATE_CONNECTING);
  info.state = AAP_SESSION_STATUS_LOW_WIFI_SIGNAL;
  create_and_add_event_queue(s, s->session_id, &w);
  ASSERT_TRUE(rec.status(0x303, 7));
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
  info.state = AAP_SESSION_STATE_DISCONNECTED;
  create_and_add_event_queue(s, s->session_id, &w);
  create_and_add_event_queue(s, s->session_id, &w);
  ASSERT_TRUE(rec.status(0x300, 7));
  drain();
  EXPECT_EQ(rec.count([](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == 0x300;
  }), 1u);
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_DISCONNECTED);
  EXPECT_TRUE(logs.contains("Session is already in disconnected state"));

  // While a switch is pending only 0x304 passes.
  s->state.store(AAP_SESSION_STATE_CONNECTED);
  s->device_switched.store(1);
  info.state = AAP_SESSION_STATE_CONNECTED;
  create_and_add_event_queue(s, s->session_id, &w);
  drain();
  EXPECT_EQ(rec.count([](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == 0x302;
  }), 0u);
  s->device_switched.store(0);
  s->state.store(0);

  EXPECT_EQ(aap_service_set_session_state(s, 0x301), 0x101u);
  EXPECT_EQ(aap_service_set_session_state(nullptr, 0x300), 0x101u);
}

// ------------------------------------------------------------ bring-up

TEST_F(SessionLink, BringUpOverTcpStopAndDestroy) {
  phoneConnects();
  start();
  char name[32] = {};
  ASSERT_TRUE(s->cc_iface_callbacks->isRunning());
  ASSERT_EQ(pthread_getname_np(s->cc_iface_callbacks->id(), name, sizeof name), 0);
  EXPECT_STREQ(name, "THREAD_102");
  ASSERT_EQ(phone->connect(5000), 0);
  discover(std::string(5000, 'i'));
  Event e;
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, 0, &e));
  const AAP_SessionInfo info = e.info();
  EXPECT_EQ(info.icon_kind, 3u);
  EXPECT_EQ(info.icon_len, 2047u);
  EXPECT_EQ(info.icon[0], 'i');
  EXPECT_STREQ(info.text1, "label");
  EXPECT_STREQ(info.text2, "Pixel");
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
  // The timer ended with the discovery: no bye-bye later.
  ASSERT_TRUE(adaptertest::eventually(
      [&] { return logs.contains("Timer thread for unsupported device detection exiting"); }));

  // Operations on the connected session.
  struct Key {
    uint32_t kind;
    uint32_t want;
  } keys[] = {{0xE00, 0}, {0xE01, 0}, {0xE02, 0}, {0xE03, 0}, {0xE04, 0x101}};
  for (const Key& k : keys) {
    AAP_KeyEvent ke{};
    ke.kind = k.kind;
    ke.key_code = 19;
    ke.u.state = 1;
    const uint32_t r = aap_service_session_key_event(s, &ke);
    if (k.want == 0x101) {
      EXPECT_EQ(r, 0x101u);
    }
  }
  struct Focus {
    uint32_t stream;
    bool refused;
  } focus[] = {{0xA00, false}, {0xA01, false}, {0xA02, false}, {0xA04, false}, {0xA08, false},
               {0xA03, true},  {0xA05, true},  {0xA06, true},  {0xA07, true},  {0xA09, true}};
  for (const Focus& f : focus) {
    const uint32_t r = aap_service_session_send_stream_focus(s, f.stream, AAP_VIDEO_STATE_PROJECTION, 0);
    if (f.refused) {
      EXPECT_EQ(r, 0x101u) << std::hex << f.stream;
    }
  }
  // The microphone has no player: its failure reaches the application.
  AAP_PlayerInfo p{};
  p.stream_type = AAP_AUDIO_STREAM_MICROPHONE;
  p.info_len = 4;
  ASSERT_EQ(request(E_AAP_REQ_UPDATE_PLAYER_INFO, p), 0u);
  EXPECT_TRUE(rec.error(static_cast<uint32_t>(-1), "E_AAP_REQ_UPDATE_PLAYER_INFO") ||
              rec.waitFor([](const Event& ev) { return ev.type == E_AAP_EVENT_ERROR; }));

  // Stop: a bye-bye to the phone, status 0 to the application.
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  answerByeBye();
  ASSERT_TRUE(rec.status(0, 0));
  EXPECT_EQ(s->state.load(), 0u);
  EXPECT_EQ(s->core_controller, nullptr);
  EXPECT_EQ(s->cc_iface_callbacks, nullptr);
  EXPECT_TRUE(logs.contains("Successfully stopped session: "));
}

// ------------------------------------------------------------ channels

class SessionVideo : public SessionLink {
 protected:
  template <typename M>
  bool sendOn(uint8_t ch, int type, const M& m) {
    return phone->sendMessage(ch, fakephone::message(static_cast<uint16_t>(type), m), true);
  }
  bool openVideo(uint8_t ch) { return openService(ch, 1); }
  bool openService(uint8_t ch, int service) {
    if (!phone->sendMessage(ch, fakephone::channelOpenRequest(0, service), true, true)) return false;
    fakephone::Bytes m;
    projproto::ChannelOpenResponse open;
    return nextOfType(ch, proj::MSG_CHANNEL_OPEN_RESPONSE, &m) && fakephone::parseBody(m, &open) &&
           open.status() == 0;
  }
  // Setup, Start, the codec configuration and frames; true when each frame
  // was acknowledged.
  bool playFrames(uint8_t ch, int frames) {
    projproto::Setup setup;
    setup.set_type(3);
    if (!sendOn(ch, 0x8000, setup) || !nextOfType(ch, 0x8003)) return false;
    projproto::Start start;
    start.set_session_id(1);
    start.set_configuration_index(0);
    if (!sendOn(ch, 0x8001, start)) return false;
    // The codec configuration: type 1, no time stamp.
    phone->sendMessage(ch, fakephone::Bytes{0x00, 0x01, 1, 2, 3}, true);
    if (!nextOfType(ch, 0x8004)) return false;
    for (int i = 1; i <= frames; i++) {
      phone->sendMessage(ch, projtest::mediaData(static_cast<uint64_t>(i), projtest::pattern(512, static_cast<uint8_t>(i))), true);
      if (!nextOfType(ch, 0x8004)) return false;
    }
    return true;
  }
};

TEST_F(SessionVideo, PhoneClosesAndReopensTheVideoChannel) {
  connected();
  ASSERT_TRUE(openVideo(1));
  ASSERT_TRUE(playFrames(1, 3));
  ASSERT_TRUE(phone->sendMessage(1, fakephone::channelCloseNotification(), true, true));
  proj::ProtocolEndpointBase* e = s->receiver->router().service(1);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(adaptertest::eventually([&] { return !e->isChannelOpen(); }));
  ASSERT_TRUE(openVideo(1));
  ASSERT_TRUE(playFrames(1, 3));
  ASSERT_TRUE(rec.waitFor([](const Event& ev) { return ev.type == E_AAP_EVENT_PROJECTION; }));
}

TEST_F(SessionVideo, FramesAreRenderedInOrderAndAcknowledged) {
  connected();
  ASSERT_TRUE(openVideo(1));
  ASSERT_TRUE(playFrames(1, 5));  // each one acknowledged
  ASSERT_TRUE(rec.waitFor([](const Event& e) {
    AAP_ProjectionEvent p{};
    memcpy(&p, e.payload.data(), e.payload.size() < sizeof p ? e.payload.size() : sizeof p);
    return e.type == E_AAP_EVENT_PROJECTION && p.kind == AAP_PROJ_VIDEO_PLAYBACK_STARTED;
  }));
  // The player got the codec configuration, then every frame once, in order.
  ASSERT_TRUE(aaptest::doubles_wait_calls("aap_plat_vplayer_process_data", 6, kWaitMs));
  std::vector<std::vector<uint8_t>> pushed;
  for (const aaptest::PlayerCall& c : aaptest::doubles_calls())
    if (c.fn == "aap_plat_vplayer_process_data") pushed.push_back(c.bytes);
  ASSERT_EQ(pushed.size(), 6u);
  EXPECT_EQ(pushed[0], (std::vector<uint8_t>{1, 2, 3}));
  for (int i = 1; i <= 5; i++) EXPECT_EQ(pushed[i], projtest::pattern(512, static_cast<uint8_t>(i))) << i;
}

TEST_F(SessionVideo, HeadUnitClosesTheVideoChannelAndThePhoneReopensIt) {
  connected();
  ASSERT_TRUE(openVideo(1));
  ASSERT_TRUE(playFrames(1, 2));
  // The head unit's close: the phone hears it, then opens the channel again.
  ASSERT_TRUE(s->receiver->router().closeChannel(1));
  ASSERT_TRUE(nextOfType(1, proj::MSG_CHANNEL_CLOSE_NOTIFICATION));
  ASSERT_TRUE(openVideo(1));
  ASSERT_TRUE(playFrames(1, 3));
}

TEST_F(SessionVideo, KeysReachThePhoneOnceBound) {
  // Keys 19 and 4 configured; the phone binds them after discovery.
  AAP_HUAttributes* a = s->hu_attributes;
  a->num_input_devices = 1;
  a->input_devices[0] = AAP_INPUT_DEV_KEYS;
  a->keys = static_cast<AAP_KeyInfo*>(calloc(1, sizeof(AAP_KeyInfo)));
  ASSERT_NE(a->keys, nullptr);
  a->keys->num_keys = 2;
  a->keys->key_codes[0] = 19;
  a->keys->key_codes[1] = 4;
  connected();
  ASSERT_TRUE(openService(2, 2));
  AAP_KeyEvent key{};
  key.kind = AAP_KEY_EVENT_NORMAL;
  key.key_code = 19;
  key.u.state = 1;
  key.meta_state = 0x41;
  // Before the binding the phone takes no key: an error event.
  ASSERT_EQ(request(E_AAP_REQ_SEND_KEY_INPUT, key), 0u);
  ASSERT_TRUE(rec.error(static_cast<uint32_t>(-1), "E_AAP_REQ_SEND_KEY_INPUT"));
  projproto::KeyBindingRequest bind;
  bind.add_keycodes(19);
  bind.add_keycodes(4);
  ASSERT_TRUE(sendOn(2, proj::INPUT_MESSAGE_KEY_BINDING_REQUEST, bind));
  fakephone::Bytes m;
  projproto::KeyBindingResponse bound;
  ASSERT_TRUE(nextOfType(2, proj::INPUT_MESSAGE_KEY_BINDING_RESPONSE, &m));
  ASSERT_TRUE(fakephone::parseBody(m, &bound));
  EXPECT_EQ(bound.status(), 0);
  ASSERT_EQ(request(E_AAP_REQ_SEND_KEY_INPUT, key), 0u);
  projproto::InputReport report;
  ASSERT_TRUE(nextOfType(2, proj::INPUT_MESSAGE_REPORT, &m));
  ASSERT_TRUE(fakephone::parseBody(m, &report));
  ASSERT_EQ(report.key_event().keys_size(), 1);
  EXPECT_EQ(report.key_event().keys(0).keycode(), 19u);
  EXPECT_TRUE(report.key_event().keys(0).down());
  EXPECT_EQ(report.key_event().keys(0).metastate(), 0x41u);
  EXPECT_FALSE(report.key_event().keys(0).longpress());
  // A long press of the other bound key, then a key never bound.
  key.kind = AAP_KEY_EVENT_LONG_PRESS;
  key.key_code = 4;
  key.u.value = 0;
  ASSERT_EQ(request(E_AAP_REQ_SEND_KEY_INPUT, key), 0u);
  ASSERT_TRUE(nextOfType(2, proj::INPUT_MESSAGE_REPORT, &m));
  ASSERT_TRUE(fakephone::parseBody(m, &report));
  ASSERT_EQ(report.key_event().keys_size(), 1);
  EXPECT_EQ(report.key_event().keys(0).keycode(), 4u);
  EXPECT_TRUE(report.key_event().keys(0).longpress());
  key.kind = AAP_KEY_EVENT_NORMAL;
  key.key_code = 20;
  ASSERT_EQ(request(E_AAP_REQ_SEND_KEY_INPUT, key), 0u);
  ASSERT_TRUE(rec.error(static_cast<uint32_t>(-1), "E_AAP_REQ_SEND_KEY_INPUT"));
}

// ------------------------------------------------------------ failures

// The phone's name and label reach the session callback as valid UTF-8
// whatever the phone sent: a broken name repaired, a label longer than its
// 256-byte field cut between characters (here inside a three-byte one).
TEST_F(SessionLink, PhoneNameAndLabelArriveAsValidText) {
  phoneConnects();
  start();
  ASSERT_EQ(phone->connect(5000), 0);
  const std::string label = std::string(254, 'L') + "\xE2\x82\xAC" + std::string(40, 'l');
  discover("large-icon", 5000, label, "Bad \xC3\x28 \xED\xA0\x80 \xC0\xAF end");
  Event e;
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, 0, &e));
  const AAP_SessionInfo info = e.info();
  EXPECT_EQ(std::string(info.text1), std::string(254, 'L'));
  EXPECT_EQ(std::string(info.text2),
            "Bad \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(SessionLink, WifiStartWithoutConnectionFails) {
  {
    // The failed start's stop waits for a bye-bye answer that never comes.
    ClockPump pump(clock);
    ASSERT_EQ(request(E_AAP_REQ_START_SESSION, startInfo(AAP_DEVICE_TYPE_WIFI)), 0u);
    ASSERT_TRUE(rec.status(0, 0x128));
  }
  EXPECT_EQ(s->state.load(), 0u);
  EXPECT_EQ(s->core_controller, nullptr);
  EXPECT_TRUE(logs.contains("Calling service stop session due to start session failure"));
  // The session can start again once a phone is there.
  phoneConnects();
  start();
}

// A phone whose first connection drops after its version bytes (a Wi-Fi
// hand-over) is taken on its next one: the start is given that one and the
// session comes up, not the connection that left.
TEST_F(SessionLink, PhoneThatLeftAfterItsVersionBytesIsTakenOnItsNextConnection) {
  {
    auto left = fakephone::FdTransport::connectTcp("127.0.0.1", static_cast<uint16_t>(port()), 2000);
    ASSERT_TRUE(left);
    ASSERT_TRUE(left->send(fakephone::Bytes{0x00, 0x03, 0x00, 0x40}, 2000));
    ASSERT_TRUE(rec.status(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0));
  }
  phoneConnects();
  EXPECT_FALSE(logs.contains("A connection is already waiting"));
  start();
  ASSERT_EQ(phone->connect(5000), 0);
  discover();
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, 0));
}

TEST_F(SessionLink, UsbDeviceNotInAccessoryModeFails) {
  usbdouble::reset();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  usbdouble::add_device("usb-1", false, sv[1]);
  {
    ClockPump pump(clock);
    ASSERT_EQ(request(E_AAP_REQ_START_SESSION, startInfo(AAP_DEVICE_TYPE_USB, "Phone", "usb-1")), 0u);
    ASSERT_TRUE(rec.status(0, 0x127));
  }
  EXPECT_EQ(s->state.load(), 0u);
  EXPECT_TRUE(logs.contains("Starting session with USB"));
  ::close(sv[0]);
}

TEST_F(SessionLink, UnansweredPingsDisconnect) {
  connected();
  // Pings go unanswered: after three seconds the link is given up.
  auto disconnected = [](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == AAP_SESSION_STATE_DISCONNECTED;
  };
  Event e;
  {
    ClockPump pump(clock);
    ASSERT_TRUE(rec.waitFor(disconnected, &e));
  }
  EXPECT_EQ(e.info().reason, 0x10Fu);
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_DISCONNECTED);
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  ASSERT_TRUE(rec.status(0, 0));
}

TEST_F(SessionLink, FiveSlowPingsOnWifiWarnOfAPoorConnection) {
  connected();
  auto poor = [](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == AAP_SESSION_STATUS_LOW_WIFI_SIGNAL;
  };
  // Each ping is answered a second later: slow, and the next one follows at
  // once (no pause after a round trip of a second or more).
  for (int i = 0; i < 5; i++) {
    int64_t stamp = lastPing;
    lastPing = -1;
    if (stamp < 0) {
      fakephone::Bytes m;
      projproto::PingRequest ping;
      ASSERT_TRUE(nextOfType(0, proj::MSG_PING_REQUEST, &m)) << "ping " << i;
      ASSERT_TRUE(fakephone::parseBody(m, &ping));
      stamp = ping.timestamp();
    }
    if (i == 4) {
      drain();
      EXPECT_EQ(rec.count(poor), 0u);
    }
    clock.advance_ms(1000);
    projproto::PingResponse resp;
    resp.set_timestamp(stamp);
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_PING_RESPONSE, resp), true));
  }
  Event e;
  ASSERT_TRUE(rec.waitFor(poor, &e));
  EXPECT_EQ(e.info().reason, 0x125u);
  // Still connected: the warning counts as connected.
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
  drain();
  EXPECT_EQ(rec.count(poor), 1u);
  EXPECT_TRUE(logs.contains("Informing upper layer about poor connection"));
}

TEST_F(SessionLink, NoDiscoveryWithinEighteenSeconds) {
  phoneConnects();
  const int base = hu_clock_sleepers();
  start();
  ASSERT_EQ(phone->connect(5000), 0);
  // The timer thread and nothing else of the session waits on the clock
  // before discovery.
  ASSERT_TRUE(clock.wait_sleepers(base + 1, kWaitMs));
  clock.advance_ms(17999);
  drain();
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == 0x300; }), 0u);
  clock.advance_ms(1);
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_DISCONNECTED, 3));
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_DISCONNECTED);
  EXPECT_TRUE(logs.contains("Timeout occurred. This device supports AOA but doesn't support phone projection"));
}

TEST_F(SessionLink, PhonesByeByeAndDroppedLink) {
  connected();
  projproto::ByeByeRequest bye;
  bye.set_reason(1);
  ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_BYEBYE_REQUEST, bye), true));
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_DISCONNECTED, 1));
  // The phone then drops the link: the state already is 0x300, nothing more.
  phone.reset();
  ASSERT_TRUE(adaptertest::eventually([&] { return !s->device_alive.load(); }));
  drain();
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == 0x300; }), 1u);
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  ASSERT_TRUE(rec.status(0, 0));
}

// What the phone reads up to the close: true when a message of the type
// came (pings skipped) and the head unit then closed the link.
bool arrivesBeforeTheClose(fakephone::FakePhone& phone, int type, fakephone::Bytes* msg = nullptr) {
  for (;;) {
    fakephone::FakePhone::Received r;
    if (!phone.receive(&r, kWaitMs)) return false;
    const int t = fakephone::messageType(r.message);
    if (r.channel == 0 && t == type) {
      if (msg) *msg = r.message;
      return phone.link().waitClosed(kWaitMs);
    }
  }
}

// The application stops the session once the phone said bye-bye: the answer
// leaves before the link closes, every time.
TEST_F(SessionLink, PhonesByeByeIsAnsweredBeforeTheLinkCloses) {
  for (int i = 0; i < 100; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    connected();
    projproto::ByeByeRequest bye;
    bye.set_reason(1);
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_BYEBYE_REQUEST, bye), true));
    ASSERT_TRUE(rec.status(AAP_SESSION_STATE_DISCONNECTED, 1));
    ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
    ASSERT_TRUE(arrivesBeforeTheClose(*phone, proj::MSG_BYEBYE_RESPONSE));
    ASSERT_TRUE(rec.status(0, 0));
  }
}

// The head unit's own bye-bye, which the phone never answers: once the stop
// waits for the answer the clock jumps past that wait, and the request still
// reaches the phone before the close.
TEST_F(SessionLink, HeadUnitsByeByeLeavesBeforeTheLinkCloses) {
  constexpr int64_t kWaitNs = int64_t{CoreController::kByeByeWaitMs} * 1000000;
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    connected();
    const int64_t now = hu_clock_monotonic_ns();
    ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
    // The pings wait seconds: a deadline this close is the answer's.
    ASSERT_TRUE(adaptertest::eventually([&] {
      const int64_t d = hu_clock_next_deadline_ns(nullptr);
      return d >= 0 && d <= now + kWaitNs;
    }));
    clock.advance_ms(CoreController::kByeByeWaitMs);
    fakephone::Bytes m;
    ASSERT_TRUE(arrivesBeforeTheClose(*phone, proj::MSG_BYEBYE_REQUEST, &m));
    ASSERT_TRUE(rec.status(0, 0));
    projproto::ByeByeRequest bye;
    ASSERT_TRUE(fakephone::parseBody(m, &bye));
    EXPECT_EQ(bye.reason(), 1);
  }
}

TEST_F(SessionLink, DroppedLinkDisconnectsOnce) {
  connected();
  phone.reset();
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_DISCONNECTED, 0x118));
  drain();
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == 0x300; }), 1u);
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_TRANS_COMM_ERROR; }), 0u);
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  ASSERT_TRUE(rec.status(0, 0));
}

// The application's notice that a USB device left speaks for that USB link
// only: a phone on Wi-Fi that bears the same serial (its cable pulled while
// it projects wirelessly) still gets the stop's bye-bye.
TEST_F(SessionLink, AUsbNoticeLeavesAWifiPhoneOfTheSameSerialItsByeBye) {
  connected();
  AAP_DevConnStatus st{};
  st.status = AAP_DEV_DISCONNECTED;
  st.device = coretest::device(AAP_DEVICE_TYPE_USB, "Pixel", "SER0");
  ASSERT_EQ(request(E_AAP_REQ_DEV_CONN_STATUS, st), 0u);
  drain();
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  ASSERT_NO_FATAL_FAILURE(answerByeBye());
  ASSERT_TRUE(rec.status(0, 0));
  EXPECT_TRUE(logs.contains("Device type mismatch: Expected:2, Got:1"));
}

TEST_F(SessionLink, CertificateOfAnotherOrganisationIsRefused) {
  phoneCert.organisation = "Someone Else";
  phoneConnects();
  start();
  phone->connect(5000);
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_DISCONNECTED, 0x112));
}

// ------------------------------------------------------------ switch

// The clock stands still: the switch waits for the first phone's answer to
// its bye-bye before it stops that link, so nothing queued for it is lost.
TEST_F(SessionSwitch, ReadyRestartsOnTheSecondPhone) {
  switchRequested();
  phoneConnects(nullptr, false);
  ASSERT_TRUE(adaptertest::eventually([&] { return s->transport_iface->tcp_listener()->is_switch_device_connected(); }));
  uint32_t ready = 1;
  ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4), 0u);
  // The first phone gets the response and a bye-bye for the switch.
  EXPECT_EQ(firstPhoneLeaves(), 0);
  ASSERT_TRUE(adaptertest::eventually([&] { return s->device_switched.load() == 1; }));
  EXPECT_STREQ(s->current_device.serial, "SER1");
  ASSERT_EQ(phone->connect(5000), 0);
  discover();
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCHED));
  EXPECT_EQ(s->device_switched.load(), 0);
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
  // The next discovery carries reason 0 again.
  discover();
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, 0));
}

TEST_F(SessionSwitch, WithoutTheSecondPhoneTheSwitchIsRefused) {
  switchRequested();
  uint32_t ready = 1;
  ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4), 0u);
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCH_FAILED));
  EXPECT_EQ(switchStatus(), -7);  // status 8 on the wire
  drain();
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
  EXPECT_EQ(s->device_switched.load(), 0);
  // Another status is forwarded and nothing else happens.
  uint32_t other = 3;
  ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &other, 4), 0u);
  EXPECT_EQ(switchStatus(), -2);
  uint32_t bad = 11;
  ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &bad, 4), 0u);
  EXPECT_TRUE(rec.error(0x101, "UNKNOWN"));
  phone = std::move(first);
}

TEST_F(SessionSwitch, FailedRestartStopsTheSession) {
  // A listed USB phone in accessory mode that then cannot be configured.
  usbdouble::reset();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  usbdouble::add_device("usb-2", true, sv[1]);
  usbdouble::set_configure_result(-1);
  switchRequested(AAP_DEVICE_TYPE_USB, "usb-2");
  uint32_t ready = 1;
  ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4), 0u);
  EXPECT_EQ(firstPhoneLeaves(), 0);
  {
    // The stop of the new session waits for a bye-bye answer nobody sends.
    ClockPump pump(clock);
    ASSERT_TRUE(rec.status(0, AAP_REASON_SWITCH_FAILED));
    ASSERT_TRUE(rec.error(static_cast<uint32_t>(-1), "UNKNOWN"));
  }
  EXPECT_EQ(s->state.load(), 0u);
  EXPECT_EQ(s->device_switched.load(), 0);
  EXPECT_EQ(s->core_controller, nullptr);
  EXPECT_TRUE(logs.contains("Restarting session with USB device"));
  EXPECT_TRUE(logs.contains("Failed to start transport layer"));
  EXPECT_TRUE(logs.contains("Generating session invalid event due to device switch failure"));
  EXPECT_TRUE(logs.contains("Couldn't start the new session"));
  // Nothing else reached the application; a stop is refused by the gate.
  drain();
  EXPECT_EQ(rec.count([](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().reason == AAP_REASON_SWITCH_FAILED;
  }), 1u);
  EXPECT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0x108u);
  phone = std::move(first);
  ::close(sv[0]);
}

// The new phone's unsupported-device timer is the last thread a switch
// starts: one that cannot start fails the switch as a restart that could
// not start anything (the session stops, 0 with 0x122), nothing of the new
// link kept. Counted on a switch that works, in a session of its own.
TEST_F(SessionSwitch, ATimerThatCannotStartFailsTheSwitch) {
  struct Lift {
    ~Lift() { hu::test::fail_thread_start_at(0); }
  } lift;  // also when a step below fails
  long starts = 0;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the timer failing" : "counted");
    if (fail) {
      first.reset();
      SessionLink::TearDown();
      SessionLink::SetUp();
    }
    ASSERT_NO_FATAL_FAILURE(switchRequested());
    ASSERT_NO_FATAL_FAILURE(phoneConnects(nullptr, false));
    ASSERT_TRUE(adaptertest::eventually([&] { return s->transport_iface->tcp_listener()->is_switch_device_connected(); }));
    hu::test::fail_thread_start_at(fail ? starts : 1000000);
    uint32_t ready = 1;
    ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4), 0u);
    ASSERT_EQ(firstPhoneLeaves(), 0);
    if (!fail) {
      ASSERT_TRUE(adaptertest::eventually([&] { return s->device_switched.load() == 1; }));
      starts = hu::test::thread_starts_counted();
      hu::test::fail_thread_start_at(0);
      ASSERT_TRUE(s->cc_iface_callbacks->isRunning());
      continue;
    }
    ASSERT_TRUE(rec.status(0, AAP_REASON_SWITCH_FAILED));
    const bool failed = hu::test::thread_start_failed();
    hu::test::fail_thread_start_at(0);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(logs.contains("Failed to start the timer thread for unsupported device detection"));
    EXPECT_EQ(s->state.load(), 0u);
    EXPECT_EQ(s->device_switched.load(), 0);
    EXPECT_EQ(s->cc_iface_callbacks, nullptr);
    EXPECT_EQ(s->core_controller, nullptr);
  }
}

TEST_F(SessionSwitch, StopRightAfterASwitchDeliversNothing) {
  switchRequested();
  phoneConnects(nullptr, false);
  ASSERT_TRUE(adaptertest::eventually([&] { return s->transport_iface->tcp_listener()->is_switch_device_connected(); }));
  uint32_t ready = 1;
  {
    // Time moves through the switch's waits for the first phone, never as
    // far as the new phone's 18 s, which would end its link.
    ClockPump pump(clock);
    pump.hold_at(hu_clock_monotonic_ns() + int64_t{AAP_UNSUPPORTED_DEVICE_TIMEOUT_MS - 1} * 1000000);
    ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4), 0u);
    ASSERT_TRUE(adaptertest::eventually([&] { return s->device_switched.load() == 1; }));
  }
  const size_t before = rec.size();
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  drain();
  EXPECT_EQ(rec.size(), before + 1);  // the marker's error only
  EXPECT_TRUE(logs.contains("As device switch is successful so not calling stop session"));
}

// What the link a switch replaced still queued reaches the work queue after
// the switch: the first phone's own bye-bye (a status of that link, behind
// a battery report of it on which the work queue can be held) and the
// transport error of that link's close. None of it ends the new link,
// whether the work queue comes to it before the new phone's discovery or
// after; until that discovery a stop, answering the first phone's end, is
// ignored.
enum class Reached { BeforeTheNewDiscovery, AfterTheNewDiscovery };

class SwitchLeftovers : public SessionSwitch, public ::testing::WithParamInterface<Reached> {};

TEST_P(SwitchLeftovers, NeverEndTheNewLink) {
  const bool late = GetParam() == Reached::AfterTheNewDiscovery;
  auto says = [](fakephone::FakePhone& p) {
    projproto::BatteryStatusNotification battery;
    battery.set_battery_level(50);
    projproto::ByeByeRequest bye;
    bye.set_reason(1);
    return p.sendMessage(0, fakephone::message(proj::MSG_BATTERY_STATUS_NOTIFICATION, battery), true) &&
           p.sendMessage(0, fakephone::message(proj::MSG_BYEBYE_REQUEST, bye), true);
  };
  if (late) rec.hold([](const Event& e) { return e.type == E_AAP_BATTERY_STATUS_CB; });
  ASSERT_NO_FATAL_FAILURE(switchTo(AAP_DEVICE_TYPE_WIFI, "SER1", says));
  if (late) {
    ASSERT_TRUE(rec.holding());
  } else {
    drain();
    ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
    drain();
    EXPECT_TRUE(logs.contains("As device switch is successful so not calling stop session"));
  }
  ASSERT_EQ(phone->connect(5000), 0);
  discover();
  rec.release();
  ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCHED));
  drain();
  EXPECT_EQ(rec.count([](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS &&
           (e.info().state == AAP_SESSION_STATE_DISCONNECTED || e.info().state == 0);
  }), 0u);
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Table, SwitchLeftovers,
                         ::testing::Values(Reached::BeforeTheNewDiscovery, Reached::AfterTheNewDiscovery),
                         [](const auto& info) {
                           return info.param == Reached::BeforeTheNewDiscovery ? "BeforeTheNewDiscovery"
                                                                               : "AfterTheNewDiscovery";
                         });

// ------------------------------------------------------------ operations

TEST_F(SessionLink, OperationsCheckStateAndComponents) {
  s->state.store(AAP_SESSION_STATE_CONNECTING);
  AAP_PlayerInfo p{};
  EXPECT_EQ(aap_service_session_update_player_info(s, &p), 0x108u);
  AAP_CallAvailability c{1};
  EXPECT_EQ(aap_service_session_send_call_availability_status(s, &c), 0x108u);
  s->state.store(AAP_SESSION_STATE_CONNECTED);
  EXPECT_EQ(aap_service_session_update_player_info(s, &p), 0x10Cu);
  EXPECT_EQ(aap_service_session_send_vec_data(s), 0x10Cu);
  EXPECT_EQ(aap_service_session_send_call_availability_status(s, &c), 0x101u);
  EXPECT_EQ(aap_service_session_update_player_info(s, nullptr), 0x101u);
  AAP_KeyEvent k{};
  EXPECT_EQ(aap_service_session_key_event(s, &k), 0x101u);
  EXPECT_TRUE(logs.contains("Input source handle is NULL"));
  AAP_ActionComm a{};
  EXPECT_EQ(aap_service_session_send_action(s, &a), 0x101u);
  EXPECT_TRUE(logs.contains("Advance controller is not initialized"));
  EXPECT_EQ(aap_service_device_ready_to_switch(s, 11), 0x101u);
  EXPECT_EQ(aap_service_device_ready_to_switch(s, 1), 0x101u);
  s->state.store(0);
  EXPECT_EQ(aap_service_device_ready_to_switch(s, 3), 0x108u);
}

AAP_Attributes baseAttributes() {
  AAP_Attributes a{};
  snprintf(a.vehicle_make, sizeof a.vehicle_make, "Make");
  a.session_config = 1;
  return a;
}

TEST_F(SessionLink, SetAttributesRules) {
  AAP_HUAttributes* hu = s->hu_attributes;
  AAP_Attributes a = baseAttributes();
  a.num_sensors = 1;
  a.sensors[0] = 13;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  ASSERT_EQ(hu->num_sensors, 2u);
  EXPECT_EQ(hu->sensors[0], 13u);
  EXPECT_EQ(hu->sensors[1], 10u);
  a.num_sensors = 0;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  ASSERT_EQ(hu->num_sensors, 2u);
  EXPECT_EQ(hu->sensors[0], 13u);

  a.num_connector_types = 1;
  a.connector_types[0] = 1;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  ASSERT_EQ(hu->num_fuel_types, 1u);
  EXPECT_EQ(hu->fuel_types[0], 10u);
  a.num_connector_types = 0;
  a.num_fuel_types = 1;
  a.fuel_types[0] = 10;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  ASSERT_EQ(hu->num_connector_types, 1u);
  EXPECT_EQ(hu->connector_types[0], 0u);

  const uint32_t before = hu->num_pairing_methods;
  a.num_pairing_methods = 1;
  a.pairing_methods[0] = 1;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  a.pairing_methods[0] = 2;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  bool one = false, two = false;
  for (uint32_t i = 0; i < hu->num_pairing_methods; ++i) {
    one |= hu->pairing_methods[i] == 1;
    two |= hu->pairing_methods[i] == 2;
  }
  EXPECT_TRUE(one && two);
  EXPECT_GE(hu->num_pairing_methods, before);

  a.session_config = 16;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  EXPECT_EQ(hu->session_config, 0u);
  a.session_config = 6;
  ASSERT_EQ(aap_service_set_attributes(s, &a), 0u);
  EXPECT_EQ(hu->session_config, 6u);

  struct Limit {
    uint32_t* field;
    uint32_t value;
  } limits[] = {{&a.num_pairing_methods, 5}, {&a.num_sensors, 23}, {&a.num_fuel_types, 13},
                {&a.num_connector_types, 12}};
  for (const Limit& l : limits) {
    AAP_Attributes saved = a;
    *l.field = l.value;
    EXPECT_EQ(aap_service_set_attributes(s, &a), 0x101u);
    a = saved;
  }

  // A 128-character app name: every app checked, then refused through the
  // request as an error event.
  a.vec_present = 1;
  a.num_vec_services = 1;
  snprintf(a.vec_service.service_name, sizeof a.vec_service.service_name, "svc");
  a.vec_service.num_apps = 2;
  snprintf(a.vec_service.app_names[0], 128, "app");
  memset(a.vec_service.app_names[1], 'x', 128);
  ASSERT_EQ(request(E_AAP_REQ_SET_ATTRIBUTES, a), 0u);
  EXPECT_TRUE(rec.error(0x101, "E_AAP_REQ_SET_ATTRIBUTES"));
  EXPECT_EQ(logs.find("App 2 of service 1 has name length greater than allowed 128 bytes").size(), 1u);
  s->state.store(AAP_SESSION_STATE_CONNECTING);
  EXPECT_EQ(aap_service_set_attributes(s, &a), 0x108u);
  s->state.store(0);
}

AAP_ExtAttributes baseExt() {
  AAP_ExtAttributes e{};
  e.root_cert_len = e.client_cert_len = e.private_key_len = 10;
  memset(e.private_key, 'K', sizeof e.private_key);
  e.display_width = 800;
  e.display_height = 480;
  e.display_par = 10000;
  e.num_input_devices = 1;
  e.input_devices[0] = AAP_INPUT_DEV_TOUCH_SCREEN;
  e.touch_screen.type = 16;
  e.num_video_res = 1;
  e.video_res[0].resolution = 1;
  e.video_codec_profile = 1;
  e.video_fps = 30;
  e.media_codec = 18;
  e.guidance_codec = 13;
  e.mic_codec = 13;
  e.media_bps = e.guidance_bps = e.mic_bps = 16;
  return e;
}

TEST_F(SessionLink, SetExtendedAttributesRules) {
  auto e = std::make_unique<AAP_ExtAttributes>(baseExt());
  ASSERT_EQ(aap_service_set_extended_attributes(s, e.get()), 0u);
  EXPECT_EQ(s->hu_attributes->private_key_len, 10u);
  EXPECT_NE(s->hu_attributes->touch_screen, nullptr);
  EXPECT_EQ(s->hu_attributes->guidance_audio.codec, 13u);

  struct Case {
    std::function<void(AAP_ExtAttributes&)> change;
    uint32_t want;
    const char* log;
  } cases[] = {
      {[](AAP_ExtAttributes& x) { x.root_cert_len = 2000; }, 0, nullptr},
      {[](AAP_ExtAttributes& x) { x.root_cert_len = 2001; }, 0x101, "SSL root cert len 2001"},
      {[](AAP_ExtAttributes& x) { x.private_key_len = 0; }, 0x101, "SSL client key len 0"},
      {[](AAP_ExtAttributes& x) { x.guidance_codec = 1; }, 0x101, "Wrong guidance codec 1"},
      {[](AAP_ExtAttributes& x) { x.guidance_codec = 7; }, 0x101, "Wrong guidance codec 7"},
      {[](AAP_ExtAttributes& x) { x.guidance_bps = 8; }, 0x101, "Wrong BPS Media=16, Guidance=8, Mic=16"},
      {[](AAP_ExtAttributes& x) { x.touch_screen.type = 3; }, 0x101, "Touch screen type is wrong 3"},
      {[](AAP_ExtAttributes& x) { x.video_fps = 25; }, 0x101, "Wrong video FPS 25"},
      {[](AAP_ExtAttributes& x) { x.num_subscriptions = 7; }, 0x101, "Exceeds no of subscriptions 7"},
      {[](AAP_ExtAttributes& x) { x.input_devices[0] = AAP_INPUT_DEV_KEYS; x.keys.num_keys = 1; },
       0x101, "Wrong combination of input devices"},
  };
  for (const Case& c : cases) {
    auto x = std::make_unique<AAP_ExtAttributes>(baseExt());
    c.change(*x);
    EXPECT_EQ(aap_service_set_extended_attributes(s, x.get()), c.want) << (c.log ? c.log : "ok");
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
  // Key bytes never reach the log.
  EXPECT_TRUE(logs.find("KKKKKKKK").empty());
  // A refused record leaves the attributes as they were.
  EXPECT_EQ(s->hu_attributes->root_cert_len, 2000u);
}

// ------------------------------------------------------------ destroy

TEST_F(SessionLink, DestroyWithRequestsQueuedAndStarted) {
  for (int i = 0; i < 50; ++i) {
    int32_t t = i;
    ASSERT_EQ(request(E_AAP_REQ_SET_CERT_VERIFICATION_TIME, &t, 4), 0u);
  }
  {
    ClockPump pump(clock);
    EXPECT_EQ(aap_service_destroy_session(&s), 0u);
  }
  EXPECT_EQ(s, nullptr);

  // A started session is stopped first.
  AAP_CreateSessionReq req{};
  snprintf(req.wifi_info.ip_address, sizeof req.wifi_info.ip_address, "127.0.0.1");
  ASSERT_EQ(aap_service_create_session(&s, &req, Recorder::cb, &rec), 0u);
  installCredentials(s);
  phoneConnects();
  start();
  ASSERT_EQ(phone->connect(5000), 0);
  {
    ClockPump pump(clock);
    EXPECT_EQ(aap_service_destroy_session(&s), 0u);
  }
  EXPECT_TRUE(logs.contains("Calling stop session for destroy session"));
  EXPECT_TRUE(logs.contains("Session destroyed."));
}


// ------------------------------------------------------------ bounds

// Stands in for a long operation on "THREAD_101": the worker is busy with
// it, without the session mutex, until the test lets it go.
class BusyItem : public proj::WorkItem {
 public:
  struct Control {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    bool release = false;
  };
  explicit BusyItem(std::shared_ptr<Control> c) : c_(std::move(c)) {}
  void run() override {
    std::unique_lock<std::mutex> l(c_->m);
    c_->running = true;
    c_->cv.notify_all();
    c_->cv.wait(l, [this] { return c_->release; });
  }

 private:
  std::shared_ptr<Control> c_;
};

// A session whose queues hold 16 requests or 64 KiB, and 16 events or
// 64 KiB (the least the settings take).
class SessionBound : public SessionLink {
 protected:
  hu::test::TempRoot root;
  std::shared_ptr<BusyItem::Control> busy;

  void SetUp() override {
    aaptest::doubles_reset();
    std::string xml = readFile(std::string(PROJSDK_FIXTURES) + "/hu_config.xml");
    ASSERT_FALSE(xml.empty());
    const std::string end = "</head_unit>";
    xml.replace(xml.find(end), end.size(),
                "<request_queue_limit>16</request_queue_limit><request_queue_bytes>65536</request_queue_bytes>"
                "<event_queue_limit>16</event_queue_limit><event_queue_bytes>65536</event_queue_bytes>" + end);
    const std::string path = root.dir() + "/hu.xml";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(xml.c_str(), f);
    fclose(f);
    AAP_CreateSessionReq req{};
    snprintf(req.wifi_info.ip_address, sizeof req.wifi_info.ip_address, "127.0.0.1");
    snprintf(req.config_file, sizeof req.config_file, "%s", path.c_str());
    ASSERT_EQ(aap_service_create_session(&s, &req, Recorder::cb, &rec), 0u);
    installCredentials(s);
  }
  // The worker takes an item that keeps it busy.
  void holdWorker() {
    busy = std::make_shared<BusyItem::Control>();
    ASSERT_TRUE(s->work_queue->queueOrdered(std::make_unique<BusyItem>(busy), 0, SessionWorkQueue::Kind::kKeep));
    std::unique_lock<std::mutex> l(busy->m);
    ASSERT_TRUE(busy->cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return busy->running; }));
  }
  void releaseWorker() {
    {
      std::lock_guard<std::mutex> l(busy->m);
      busy->release = true;
    }
    busy->cv.notify_all();
  }
  size_t indexOf(const std::function<bool(const Event&)>& pred) {
    std::lock_guard<std::mutex> l(rec.lock);
    for (size_t i = 0; i < rec.events.size(); ++i)
      if (pred(rec.events[i])) return i;
    return SIZE_MAX;
  }
};

// Requests past the bound are refused with 0x109 and nothing is copied: the
// queue never holds more than its bound, by count for small requests and by
// bytes for large ones. The stop is never refused, and what was accepted
// runs once the worker is free.
TEST_F(SessionBound, RequestsPastTheBoundAreRefusedWithNothingCopied) {
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t size;
    const char* name;
  } cases[] = {
      {"touches fill the count", E_AAP_REQ_SEND_TOUCH, sizeof(AAP_TouchEvent), "E_AAP_REQ_SEND_TOUCH"},
      {"vehicle data fill the bytes", E_AAP_REQ_SEND_VEHICLE_DATA, sizeof(AAP_VehicleDataMsg),
       "E_AAP_REQ_SEND_VEHICLE_DATA"},
      {"actions fill the bytes", E_AAP_REQ_SEND_ACTION, sizeof(AAP_ActionComm), "E_AAP_REQ_SEND_ACTION"},
  };
  std::vector<uint8_t> zeros(sizeof(AAP_VehicleDataMsg), 0);
  int overflows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s->state.store(AAP_SESSION_STATE_CONNECTED);
    holdWorker();
    AAP_CommRequest probe{};
    probe.size = c.size;
    const uint64_t cost = SessionReqWorkItem::requestCost(&probe);
    const uint64_t fits = std::min<uint64_t>(16, 65536 / cost);
    const SessionWorkQueue::Stats before = s->work_queue->stats();
    uint32_t accepted = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
      const uint32_t r = request(c.code, zeros.data(), c.size);
      if (r == 0) accepted++;
      else if (r == 0x109) refused++;
      else ADD_FAILURE() << std::hex << r;
    }
    EXPECT_EQ(accepted, fits);
    EXPECT_EQ(refused, 40 - fits);
    const SessionWorkQueue::Stats full = s->work_queue->stats();
    EXPECT_EQ(full.requests, fits);
    EXPECT_LE(full.request_bytes, 65536u);
    EXPECT_EQ(full.refused_requests - before.refused_requests, 40 - fits);
    // Each copy holds what the request uses, not the whole message.
    EXPECT_EQ(full.request_bytes, fits * cost);
    EXPECT_LT(cost, sizeof(AAP_CommRequest));
    overflows++;
    EXPECT_EQ(logs.find("Session work queue full").size(), static_cast<size_t>(overflows));
    // Not refused, though the requests fill the queue.
    ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
    releaseWorker();
    ASSERT_TRUE(adaptertest::eventually([&] { return s->work_queue->stats().requests == 0; }));
    drain();
    EXPECT_EQ(rec.count([&](const Event& e) {
      return e.type == E_AAP_EVENT_ERROR && strcmp(e.error().text, c.name) == 0;
    }), accepted);
    EXPECT_EQ(s->work_queue->stats().requests, 0u);
    // Room again: the next request is taken.
    s->state.store(AAP_SESSION_STATE_CONNECTED);
    EXPECT_EQ(request(c.code, zeros.data(), c.size), 0u);
    drain();
    s->state.store(0);
    std::lock_guard<std::mutex> l(rec.lock);
    rec.events.clear();
    rec.consumed = 0;
  }
  EXPECT_TRUE(logs.contains("Session work queue takes requests again, 24 refused"));
}

// A session status and the stop go ahead of the requests queued before
// them; the requests still run afterwards, in order.
TEST_F(SessionBound, StatusAndStopOvertakeQueuedRequests) {
  s->state.store(AAP_SESSION_STATE_CONNECTING);
  holdWorker();
  AAP_TouchEvent t{};
  t.num_pointers = 11;  // each fails with an error event, in order
  for (int i = 0; i < 10; ++i) ASSERT_EQ(request(E_AAP_REQ_SEND_TOUCH, t), 0u);
  AAP_SessionInfo info{};
  info.state = AAP_SESSION_STATUS_LOW_WIFI_SIGNAL;
  info.reason = 9;
  AAP_EventWrapper w{E_AAP_EVENT_SESSION_STATUS, 0, &info, sizeof info};
  create_and_add_event_queue(s, s->session_id, &w);
  ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
  releaseWorker();
  ASSERT_TRUE(rec.status(0, 0));
  drain();
  const size_t low = indexOf([](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == AAP_SESSION_STATUS_LOW_WIFI_SIGNAL;
  });
  const size_t stopped = indexOf([](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == 0;
  });
  const size_t firstTouch = indexOf([](const Event& e) {
    return e.type == E_AAP_EVENT_ERROR && strcmp(e.error().text, "E_AAP_REQ_SEND_TOUCH") == 0;
  });
  ASSERT_NE(low, SIZE_MAX);
  ASSERT_NE(stopped, SIZE_MAX);
  ASSERT_NE(firstTouch, SIZE_MAX);
  EXPECT_LT(low, stopped);
  EXPECT_LT(stopped, firstTouch);
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_ERROR && e.error().code == 0x101; }),
            11u);  // ten touches and the marker
}

// The lower layers' events are bounded too: past the bound the oldest
// queued navigation images make room, other events are dropped, and a
// session status always gets in.
TEST_F(SessionBound, EventsPastTheBoundGiveWayButStatusesNever) {
  const auto inject = [&](uint32_t type, const void* data, uint32_t size) {
    AAP_EventWrapper e{type, 0, data, size};
    create_and_add_event_queue(s, s->session_id, &e);
  };
  AAP_SessionInfo info{};
  info.state = AAP_SESSION_STATUS_WIFI_TCP_CONNECTED;
  // Turns first: the oldest give way to the events after them.
  holdWorker();
  for (uint32_t n = 0; n < 12; ++n) {
    const std::vector<uint32_t> w = {40, AAP_NAV_TYPE_NEXT_TURN, 0, 0, 1, 3, 0, 0, 90, n};
    inject(E_AAP_EVENT_NAV_DATA_CB, w.data(), static_cast<uint32_t>(w.size() * 4));
  }
  for (uint64_t n = 0; n < 10; ++n) inject(E_AAP_EVENT_BUGREPORT_REQ, &n, sizeof n);
  for (int n = 0; n < 5; ++n) inject(E_AAP_EVENT_SESSION_STATUS, &info, sizeof info);
  SessionWorkQueue::Stats st = s->work_queue->stats();
  EXPECT_EQ(st.ordered, 16u + 5u);
  EXPECT_EQ(st.dropped_events, 6u);
  EXPECT_TRUE(logs.contains("Session event queue full"));
  releaseWorker();
  drain();
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_BUGREPORT_REQ; }), 10u);
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_SESSION_STATUS; }), 5u);
  std::vector<uint32_t> turns;
  {
    std::lock_guard<std::mutex> l(rec.lock);
    for (const Event& e : rec.events)
      if (e.type == E_AAP_EVENT_NAV_DATA_CB) turns.push_back(e.payload[36] | e.payload[37] << 8);
  }
  EXPECT_EQ(turns, std::vector<uint32_t>({6, 7, 8, 9, 10, 11}));

  // Without turns to give way, events past the bound are dropped; a status
  // still gets in.
  holdWorker();
  for (uint64_t n = 100; n < 120; ++n) inject(E_AAP_EVENT_BUGREPORT_REQ, &n, sizeof n);
  for (int n = 0; n < 2; ++n) inject(E_AAP_EVENT_SESSION_STATUS, &info, sizeof info);
  st = s->work_queue->stats();
  EXPECT_EQ(st.ordered, 18u);
  EXPECT_LE(st.peak_ordered_bytes, 65536u);
  EXPECT_EQ(st.dropped_events, 6u + 4u);
  releaseWorker();
  drain();
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_BUGREPORT_REQ; }), 10u + 16u);
  EXPECT_EQ(rec.count([](const Event& e) { return e.type == E_AAP_EVENT_SESSION_STATUS; }), 7u);
  EXPECT_TRUE(logs.contains("Session event queue takes events again"));
}

// Destroy while requests wait inside the gate for the session (another
// thread holds its mutex, as a long operation would): each waiting call
// and each call made after destroy began answers 0x108, nothing reaches
// freed memory, and destroy ends once the last call has left.
// Threads of this process named `name`.
size_t threadsNamed(const char* name) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char comm[64] = {};
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    if (fgets(comm, sizeof comm, f) != nullptr) {
      comm[strcspn(comm, "\n")] = '\0';
      n += strcmp(comm, name) == 0 ? 1 : 0;
    }
    fclose(f);
  }
  closedir(d);
  return n;
}

// An application whose event callback destroys its own session at the
// first event `when` takes, after the test lets it go.
struct SelfDestroyer {
  AAP_SessionHandle* session = nullptr;  // the application's handle
  Recorder rec;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  uint32_t result = ~0u;
  bool nulled = false;

  static int cb(uint32_t id, AAP_CommEvent* e, void* user) {
    return Recorder::cb(id, e, &static_cast<SelfDestroyer*>(user)->rec);
  }
  void destroyAt(std::function<bool(const Event&)> when) {
    rec.hold(std::move(when), [this] {
      const uint32_t r = aap_service_destroy_session(&session);
      std::lock_guard<std::mutex> l(m);
      result = r;
      nulled = session == nullptr;
      done = true;
      cv.notify_all();
    });
  }
  bool waitIn() { return rec.holding(); }
  void letGo() { rec.release(); }
  bool waitDone() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [this] { return done; });
  }
};

// The calls inside a gate now.
static unsigned callsInside(hu_call_gate* g) {
  pthread_mutex_lock(&g->mu);
  const unsigned n = g->calls;
  pthread_mutex_unlock(&g->mu);
  return n;
}

// A destroy from the session's own event callback (on "THREAD_101", with
// the session mutex held) does not wait for itself: it answers at once and
// the work queue's thread takes the session down once the callback has
// returned, then ends. A request waiting at the gate meanwhile is refused;
// a destroy already running on another thread makes the callback's answer
// 0x109 and frees the session itself.
TEST_F(SessionLink, DestroyFromItsOwnEventCallback) {
  enum Start { kIdle, kStarted };
  struct Case {
    const char* what;
    Start start;
    bool otherDestroy;
  } cases[] = {
      {"on an error event, a request waiting at the gate", kIdle, false},
      {"on the started session's status, the phone connected", kStarted, false},
      {"while a destroy on another thread waits for the callback", kIdle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    const size_t workers = threadsNamed("THREAD_101-0");
    SelfDestroyer app;
    app.destroyAt([&c](const Event& e) {
      return c.start == kStarted ? e.type == E_AAP_EVENT_SESSION_STATUS &&
                                       e.info().state == AAP_SESSION_STATE_CONNECTING
                                 : e.type == E_AAP_EVENT_ERROR;
    });
    AAP_CreateSessionReq req{};
    snprintf(req.wifi_info.ip_address, sizeof req.wifi_info.ip_address, "127.0.0.1");
    ASSERT_EQ(aap_service_create_session(&app.session, &req, SelfDestroyer::cb, &app), 0u);
    AAP_SessionHandle* victim = app.session;
    installCredentials(victim);
    hu_call_gate* g = victim->gate.get();
    const auto inside = [g] { return callsInside(g); };
    ClockPump pump(clock);
    if (c.start == kStarted) {
      phoneConnects(victim, false);
      // The start takes the connection the listener accepted: the
      // application hears of it first, as a real one starts on that event.
      ASSERT_TRUE(app.rec.status(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0));
      const AAP_StartInfo st = startInfo(AAP_DEVICE_TYPE_WIFI);
      ASSERT_EQ(request(E_AAP_REQ_START_SESSION, &st, sizeof st, victim), 0u);
    } else {
      ASSERT_EQ(request(0x201B, nullptr, 0, victim), 0u);
    }
    ASSERT_TRUE(app.waitIn());
    uint32_t waiting = ~0u, other = ~0u;
    std::thread caller, destroyer;
    if (c.otherDestroy) {
      AAP_SessionHandle* mine = victim;
      destroyer = std::thread([&, mine]() mutable { other = aap_service_destroy_session(&mine); });
      ASSERT_TRUE(adaptertest::eventually([&] { return hu_call_gate_closing(g) != 0; }));
    } else {
      caller = std::thread([&] {
        int32_t t = 1;
        waiting = request(E_AAP_REQ_SET_CERT_VERIFICATION_TIME, &t, 4, victim);
      });
      ASSERT_TRUE(adaptertest::eventually([&] { return inside() == 1; }));
    }
    app.letGo();
    ASSERT_TRUE(app.waitDone()) << "the destroy from the callback waits for itself";
    if (c.otherDestroy) {
      EXPECT_EQ(app.result, 0x109u);
      EXPECT_FALSE(app.nulled);
      destroyer.join();
      EXPECT_EQ(other, 0u);
    } else {
      EXPECT_EQ(app.result, 0u);
      EXPECT_TRUE(app.nulled);
      caller.join();
      EXPECT_EQ(waiting, 0x108u) << "a request waiting at the gate";
    }
    EXPECT_TRUE(adaptertest::eventually([&] { return logs.contains("Session destroyed."); }));
    EXPECT_TRUE(adaptertest::eventually([&] { return threadsNamed("THREAD_101-0") == workers; }))
        << "the work queue's thread ended";
    if (c.start == kStarted) {
      EXPECT_TRUE(logs.contains("Calling stop session for destroy session"));
    }
  }
}

TEST_F(SessionLink, DestroyWhileRequestsWaitAnswersThemRefused) {
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t state;
    uint32_t size;
  } cases[] = {
      {"touch", E_AAP_REQ_SEND_TOUCH, AAP_SESSION_STATE_CONNECTED, sizeof(AAP_TouchEvent)},
      {"vehicle data", E_AAP_REQ_SEND_VEHICLE_DATA, AAP_SESSION_STATE_CONNECTED, sizeof(AAP_VehicleDataMsg)},
      {"stop", E_AAP_REQ_STOP_SESSION, AAP_SESSION_STATE_CONNECTED, 0},
      {"start", E_AAP_REQ_START_SESSION, 0, sizeof(AAP_StartInfo)},
      {"attributes", E_AAP_REQ_SET_ATTRIBUTES, 0, sizeof(AAP_Attributes)},
      {"certificate time", E_AAP_REQ_SET_CERT_VERIFICATION_TIME, 0, 4},
      {"supported devices", E_AAP_REQ_AAP_SUPPORTED_DEV, AAP_SESSION_STATE_CONNECTED, sizeof(AAP_SupportedDevList)},
  };
  constexpr int kCallers = 4;
  std::vector<uint8_t> zeros(AAP_REQ_DATA_MAX, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AAP_SessionHandle* victim = nullptr;
    AAP_CreateSessionReq req{};
    ASSERT_EQ(aap_service_create_session(&victim, &req, Recorder::cb, &rec), 0u);
    victim->state.store(c.state);
    hu_call_gate* g = victim->gate.get();
    const auto inside = [g] { return callsInside(g); };
    omra_osal_mutex_lock(victim->mutex);
    std::vector<uint32_t> results(kCallers, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] { results[i] = request(c.code, zeros.data(), c.size, victim); });
    ASSERT_TRUE(adaptertest::eventually([&] { return inside() == kCallers; }));
    uint32_t destroyed = 1;
    std::thread destroyer([&] {
      ClockPump pump(clock);
      destroyed = aap_service_destroy_session(&victim);
    });
    ASSERT_TRUE(adaptertest::eventually([&] { return hu_call_gate_closing(g) != 0; }));
    // Refused at once: the session is still there (its calls hold it).
    EXPECT_EQ(request(c.code, zeros.data(), c.size, victim), 0x108u);
    // So is a second destroy: it never waits on the gate the first frees.
    std::atomic<uint32_t> second{~0u};
    std::thread again([&, copy = victim]() mutable { second = aap_service_destroy_session(&copy); });
    EXPECT_TRUE(adaptertest::eventually([&] { return second.load() != ~0u; }))
        << "a second destroy waits for the first's calls";
    EXPECT_EQ(second.load(), 0x109u);
    omra_osal_mutex_unlock(victim->mutex);
    again.join();
    for (std::thread& t : callers) t.join();
    destroyer.join();
    EXPECT_EQ(destroyed, 0u);
    EXPECT_EQ(victim, nullptr);
    EXPECT_EQ(results, std::vector<uint32_t>(kCallers, 0x108u));
  }
  EXPECT_TRUE(logs.contains("Session is being destroyed, request"));
}
}  // namespace
}  // namespace sessiontest
