// The function API end to end: create, start, requests and stop through the
// aap_* functions against the fake phone over TCP, the events each callback
// slot receives on "THREAD_701", the service's create and dispatcher, the
// shared buffers and the concurrency rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include <proj/navigation_status.h>
#include <projproto/input.pb.h>
#include <projproto/endpoints.pb.h>

#include "api_fixture.h"

namespace apitest {
namespace {

// A serialised event payload: u32 words and length-prefixed fields, the
// first word the total length once finished.
struct Ser {
  std::vector<uint8_t> b;
  Ser() { w(0); }
  Ser& w(uint32_t v) {
    b.resize(b.size() + 4);
    memcpy(b.data() + b.size() - 4, &v, 4);
    return *this;
  }
  Ser& field(const std::string& s) {
    w(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Ser& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<uint8_t> done(int32_t totalDelta = 0) {
    const uint32_t t = static_cast<uint32_t>(static_cast<int32_t>(b.size()) + totalDelta);
    memcpy(b.data(), &t, 4);
    return b;
  }
};

std::vector<uint8_t> metadata(const std::string& song, const std::string& album, const std::string& artist,
                              const std::string& art, const std::string& playlist) {
  return Ser().field(song).field(album).field(artist).field(art).field(playlist).w(215).w(4).done();
}

Ser phoneStatus(uint32_t calls) {
  Ser s;
  s.w(calls).w(3);
  for (uint32_t i = 0; i < calls; ++i)
    s.w(1 + i).field("555-010" + std::to_string(i)).field("Caller" + std::to_string(i)).field("mobile")
        .field("IMG").w(60 + i);
  return s;
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + sizeof v);
}

// ------------------------------------------------------- whole session

TEST_F(ApiTest, WholeSessionThroughTheFunctions) {
  create();
  AAP_IfaceHandle* i = iface();
  EXPECT_NE(handle, 0u);
  // The handle is the interface's id, not its address.
  EXPECT_EQ(handle, i->id);
  EXPECT_NE(static_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(i) & 0xFFFFFFFFu);
  EXPECT_TRUE(logs.contains("Successfully created session:" + std::to_string(i->session_id)));
  EXPECT_NE(i->vec_out_buffer, nullptr);
  EXPECT_NE(i->media_browse_buffer, nullptr);

  AAP_TouchEvent touch{};
  touch.device_type = 1;
  touch.num_pointers = 1;
  touch.action = 1;
  EXPECT_EQ(aap_send_touch_input(&handle, &touch), 0x10Cu);
  phoneConnects();
  Call c;
  AAP_StartInfo st = startInfo();
  ASSERT_EQ(aap_start_session(&handle, &st), 0u);
  EXPECT_EQ(aap_start_session(&handle, &st), 0x117u);
  ASSERT_TRUE(app.status(AAP_SESSION_STATE_CONNECTING, 0, &c));
  EXPECT_EQ(c.thread, "THREAD_701");
  EXPECT_EQ(c.wide, 1u) << "media status allocated before the CONNECTING callback";
  EXPECT_TRUE(logs.contains("Got Configurations=257"));  // playback + one vendor-extension service
  ASSERT_EQ(phone->connect(5000), 0);
  discover();
  ASSERT_TRUE(app.status(AAP_SESSION_STATE_CONNECTED, 0));

  // Video: focus for the video stream only after the phone's set-up; touch
  // only with video focus.
  EXPECT_EQ(aap_send_stream_focus_state(&handle, AAP_STREAM_VIDEO, AAP_VIDEO_STATE_PROJECTION, 0), 0x10Cu);
  EXPECT_EQ(aap_send_touch_input(&handle, &touch), 0x10Cu);
  ASSERT_TRUE(openService(1, 1));
  projproto::Setup setup;
  setup.set_type(3);
  ASSERT_TRUE(phone->sendMessage(1, fakephone::message(0x8000, setup), true));
  ASSERT_TRUE(app.waitFor([](const Call& x) { return x.slot == 3 && x.a == 0x403; }));
  EXPECT_EQ(i->video_setup_done.load(), 1u);
  EXPECT_EQ(aap_send_stream_focus_state(&handle, AAP_STREAM_VIDEO, AAP_VIDEO_STATE_PROJECTION, 0), 0u);
  EXPECT_EQ(aap_send_touch_input(&handle, &touch), 0u);
  EXPECT_EQ(aap_send_stream_focus_state(&handle, AAP_STREAM_VIDEO, AAP_VIDEO_STATE_NATIVE, 0), 0u);
  EXPECT_EQ(aap_send_touch_input(&handle, &touch), 0x10Cu);
  EXPECT_EQ(aap_send_stream_focus_state(&handle, AAP_STREAM_VIDEO, 0x905, 0), 0u);
  EXPECT_TRUE(logs.contains("Invalid video focus state"));
  EXPECT_EQ(aap_send_touch_input(&handle, &touch), 0x10Cu);

  // Requests the connected session takes.
  AAP_KeyEvent key{};
  key.kind = AAP_KEY_EVENT_NORMAL;
  key.key_code = 3;
  key.u.state = 1;
  EXPECT_EQ(aap_send_key_input(&handle, &key), 0u);
  EXPECT_EQ(aap_send_call_availability_status(&handle, 1), 0u);
  std::vector<uint8_t> sensor(3991, 7);
  AAP_VehicleDataReq vd{AAP_SENSOR_GYROSCOPE_DATA, sensor.data(), 3991};
  EXPECT_EQ(aap_send_vehicle_data(&handle, &vd), 0u);

  // Vendor extension: the application's record reaches the phone raw, the
  // phone's messages reach the application once each.
  ASSERT_TRUE(openService(6, proj::AAPVECEndpoint::kServiceId));
  const uint8_t out[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(aap_send_vec_data(&handle, out, sizeof out), 0u);
  fakephone::Bytes got;
  ASSERT_TRUE(nextRaw(6, &got));
  EXPECT_EQ(got, fakephone::Bytes(out, out + sizeof out));
  EXPECT_TRUE(logs.contains("Successfully sent VEC data of len 5"));
  ASSERT_TRUE(phone->sendMessage(6, fakephone::Bytes{9, 8, 7}, true));
  ASSERT_TRUE(app.slot(12, &c));
  EXPECT_EQ(c.bytes, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(c.thread, "THREAD_701");

  // Media audio: the phone's start reaches the application, and the
  // application's ready notification starts the player.
  ASSERT_TRUE(openService(3, 4));
  projproto::Setup audioSetup;
  audioSetup.set_type(1);
  ASSERT_TRUE(phone->sendMessage(3, fakephone::message(proj::MEDIA_MESSAGE_SETUP, audioSetup), true));
  ASSERT_TRUE(nextOfType(3, proj::MEDIA_MESSAGE_CONFIG));
  projproto::Start audioStart;
  audioStart.set_session_id(7);
  audioStart.set_configuration_index(0);
  ASSERT_TRUE(phone->sendMessage(3, fakephone::message(proj::MEDIA_MESSAGE_START, audioStart), true));
  ASSERT_TRUE(app.waitFor([](const Call& x) { return x.slot == 4 && x.a == AAP_AUDIO_STREAM_MEDIA; }));
  EXPECT_EQ(aaptest::doubles_count("aap_plat_aplayer_play"), 0u);
  EXPECT_EQ(aap_audio_setup(&handle, AAP_AUDIO_STREAM_MEDIA, 1), 0u);
  EXPECT_TRUE(aaptest::doubles_wait_calls("aap_plat_aplayer_play", 1, kWaitMs));

  // Stop: the phone hears bye-bye, the application status 0.
  ASSERT_EQ(aap_stop_session(&handle), 0u);
  EXPECT_EQ(i->session_started.load(), 0u);
  EXPECT_EQ(i->video_focus.load(), 0u);
  answerByeBye();
  ASSERT_TRUE(app.status(0, 0));
  EXPECT_EQ(i->media_status, nullptr);  // released before the callback

  const uint32_t old = handle;
  {
    ClockPump pump(clock);
    ASSERT_EQ(aap_destroy_session(&handle), 0u);
  }
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(aap_iface_current(), nullptr);
  EXPECT_TRUE(logs.contains("Event thread exited !"));
  EXPECT_TRUE(logs.contains("AAP session destroyed in service."));
  EXPECT_EQ(aap_shared_buffer_users(AAP_SHARED_VEC_OUT), 0);
  uint32_t stale = old;
  EXPECT_EQ(aap_send_key_input(&stale, &key), 0x100u);
  EXPECT_EQ(aap_stop_session(&stale), 0x100u);
  EXPECT_EQ(aap_destroy_session(&stale), 0x100u);
  EXPECT_TRUE(logs.contains("Invalid handle " + std::to_string(old) + ", actual handle 0"));
}

// ------------------------------------------------------------- arguments

TEST_F(ApiTest, ArgumentChecksInTheirOrder) {
  create();
  uint32_t zero = 0;
  uint32_t* h = &handle;
  AAP_TouchEvent t{};
  std::vector<uint8_t> bytes(4000, 1);
  std::vector<AAP_DeviceInfo> devs(16, coretest::device(AAP_DEVICE_TYPE_WIFI, "D", "S"));
  const std::string path255(255, 'p'), path256(256, 'p');
  AAP_DevConnStatus conn{};
  AAP_StartInfo badPolicy = startInfo();
  badPolicy.config.threads[3].priority_set = 1;
  badPolicy.config.threads[3].priority = 5;
  badPolicy.config.threads[3].policy = 3;
  AAP_StartInfo badAffinity = startInfo();
  badAffinity.config.threads[6].affinity_set = 1;
  badAffinity.config.threads[6].affinity = -1;
  // The session is created but not started: what passes every check of the
  // function is refused by the session's gate (0x108), which shows it was
  // sent.
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t want;
  } cases[] = {
      {"touch 0 pointers", [&] { t.num_pointers = 0; return aap_send_touch_input(h, &t); }, 0x101},
      {"touch 11 pointers, service not running",
       [&] {
         t.num_pointers = 11;
         iface()->service_running = 0;
         const uint32_t r = aap_send_touch_input(h, &t);
         iface()->service_running = 1;
         return r;
       },
       0x101},
      {"touch 1 pointer, service not running",
       [&] {
         t.num_pointers = 1;
         iface()->service_running = 0;
         const uint32_t r = aap_send_touch_input(h, &t);
         iface()->service_running = 1;
         return r;
       },
       0x10D},
      {"touch 11 pointers, handle 0", [&] { t.num_pointers = 11; return aap_send_touch_input(&zero, &t); }, 0x100},
      {"touch 1 pointer without focus", [&] { t.num_pointers = 1; return aap_send_touch_input(h, &t); }, 0x10C},
      {"vehicle 3991", [&] { AAP_VehicleDataReq v{1, bytes.data(), 3991}; return aap_send_vehicle_data(h, &v); }, 0x108},
      {"vehicle 3992", [&] { AAP_VehicleDataReq v{1, bytes.data(), 3992}; return aap_send_vehicle_data(h, &v); }, AAP_FAILURE},
      {"vehicle null", [&] { return aap_send_vehicle_data(h, nullptr); }, 0x101},
      {"player 1024", [&] { return aap_update_player_info(h, AAP_AUDIO_STREAM_MEDIA, bytes.data(), 1024); }, 0x108},
      {"player 1025", [&] { return aap_update_player_info(h, AAP_AUDIO_STREAM_MEDIA, bytes.data(), 1025); }, AAP_FAILURE},
      {"player stream 0xA01", [&] { return aap_update_player_info(h, AAP_AUDIO_STREAM, bytes.data(), 4); }, 0x101},
      {"15 devices", [&] { return aap_supported_device_list(h, 15, devs.data(), 0, 0); }, 0},
      {"16 devices", [&] { return aap_supported_device_list(h, 16, devs.data(), 0, 0); }, 0x126},
      {"device list null", [&] { return aap_supported_device_list(h, 1, nullptr, 0, 0); }, 0x101},
      {"focus 0xA00 before set-up", [&] { return aap_send_stream_focus_state(h, AAP_STREAM_VIDEO, 0x907, 0); }, 0x10C},
      {"focus 0xA01", [&] { return aap_send_stream_focus_state(h, AAP_AUDIO_STREAM, 0x900, 0); }, 0x108},
      {"audio set-up 0xA01", [&] { return aap_audio_setup(h, AAP_AUDIO_STREAM, 1); }, 0x101},
      {"audio set-up 0xA03", [&] { return aap_audio_setup(h, AAP_AUDIO_STREAM_MEDIA, 1); }, 0x108},
      {"switch status 0, no handle", [&] { return aap_ready_to_switch(&zero, 0); }, 0x101},
      {"switch status 11, no handle", [&] { return aap_ready_to_switch(&zero, 11); }, 0x101},
      {"switch status 1", [&] { return aap_ready_to_switch(h, 1); }, 0},
      {"connection 0x100 before start", [&] { conn.status = 0x100; return aap_device_connection_status(h, &conn); }, 0x10C},
      {"connection 0x102", [&] { conn.status = 0x102; return aap_device_connection_status(h, &conn); }, 0x101},
      {"connection 0x101", [&] { conn.status = 0x101; return aap_device_connection_status(h, &conn); }, 0},
      {"auth text empty", [&] { return aap_send_bt_auth_data(h, "", 0, 4); }, 0x101},
      {"auth text null", [&] { return aap_send_bt_auth_data(h, nullptr, 4, 4); }, 0x101},
      {"auth pairing type 3", [&] { return aap_send_bt_auth_data(h, "1234", 4, 3); }, 0x101},
      {"auth pairing type 8", [&] { return aap_send_bt_auth_data(h, "1234", 4, 8); }, 0x101},
      {"auth pairing type 4", [&] { return aap_send_bt_auth_data(h, "1234", 4, 4); }, 0x108},
      {"auth pairing type 7", [&] { return aap_send_bt_auth_data(h, "1234", 4, 7); }, 0x108},
      {"cert time -1", [&] { return aap_set_cert_verification_time(h, -1); }, 0x101},
      {"cert time 5", [&] { return aap_set_cert_verification_time(h, 5); }, 0},
      {"media path 255", [&] { return aap_get_media_meta_info(h, 0, path255.c_str(), 1); }, 0x108},
      {"media path 256", [&] { return aap_get_media_meta_info(h, 0, path256.c_str(), 1); }, 0x101},
      {"media path null", [&] { return aap_get_media_meta_info(h, 0, nullptr, 1); }, 0x108},
      {"vec 0xFFFF5, no handle", [&] { return aap_send_vec_data(&zero, bytes.data(), 0xFFFF5); }, 0x116},
      {"vec null data", [&] { return aap_send_vec_data(h, nullptr, 4); }, 0x101},
      {"key null", [&] { return aap_send_key_input(h, nullptr); }, 0x101},
      {"key, handle 0", [&] { AAP_KeyEvent k{}; return aap_send_key_input(&zero, &k); }, 0x100},
      {"action null", [&] { return aap_send_action(h, nullptr); }, 0x101},
      {"attributes null", [&] { return aap_set_attributes(h, nullptr); }, 0x101},
      {"start with policy 3", [&] { return aap_start_session(h, &badPolicy); }, 0x101},
      {"start with affinity -1", [&] { return aap_start_session(h, &badAffinity); }, 0x101},
      {"start without record", [&] { return aap_start_session(h, nullptr); }, 0x101},
      {"stop, handle 0", [&] { return aap_stop_session(&zero); }, 0x100},
      {"destroy null", [&] { return aap_destroy_session(nullptr); }, 0x101},
  };
  for (Case& k : cases) EXPECT_EQ(k.call(), k.want) << k.what;
  EXPECT_TRUE(logs.contains("Interface cann't send more than 3991 bytes but actual 3992"));
  EXPECT_TRUE(logs.contains("Maximum supported devices are 15, actual 16"));
  EXPECT_TRUE(logs.contains("Wrong priority 5 or scheduling policy 3for thread 3"));
  EXPECT_TRUE(logs.contains("Max allowed VEC data size is 1048564 but uiLen is 1048565"));
  EXPECT_TRUE(logs.contains("Invalid BT pairing type 8"));
  EXPECT_EQ(iface()->session_started.load(), 0u);

  // Stop clears the started flag even when the session refuses the stop.
  iface()->session_started.store(1);
  EXPECT_EQ(aap_stop_session(h), 0x108u);
  EXPECT_EQ(iface()->session_started.load(), 0u);
}

TEST(ApiVersion, VersionTextAndDate) {
  sdktest::AllLogLevels levels;
  hu::LogCapture logs;
  AAP_Version v;
  memset(&v, 0xAB, sizeof v);
  ASSERT_EQ(aap_get_sdk_version(&v), 0u);
  EXPECT_EQ(v.sdk_major, 8);
  EXPECT_EQ(v.sdk_minor, 0);
  EXPECT_EQ(v.sdk_patch, 5);
  EXPECT_STREQ(v.core_major, "1");
  EXPECT_STREQ(v.core_minor, "5");
  EXPECT_STREQ(v.core_patch, "0");
  EXPECT_EQ(v.build_year, 19);
  EXPECT_EQ(v.build_month, 4);
  EXPECT_EQ(v.build_day, 9);
  EXPECT_TRUE(logs.contains("SDK version RCV:SDK:DATE::1.5.0:8.0.5:9/4/19"));
  EXPECT_EQ(aap_get_sdk_version(nullptr), 0x101u);
}

// ---------------------------------------------------------------- create

TEST_F(ApiTest, CreateRules) {
  AAP_CallbackList t = app.table();
  AAP_WifiInfo zeroIp = wifi("0.0.0.0");
  uint32_t h = 77;
  AAP_DevConnStatus conn{};
  conn.status = AAP_DEV_CONNECTED;
  EXPECT_EQ(aap_device_connection_status(&h, &conn), 0x10Bu);
  EXPECT_TRUE(logs.contains("Session not yet created!"));
  EXPECT_EQ(aap_create_session(xmlPath.c_str(), &zeroIp, &t, &h), 0x101u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(aap_iface_current(), nullptr);
  EXPECT_TRUE(logs.contains("Invalid IPv4 address 0.0.0.0 provided"));
  EXPECT_EQ(aap_create_session(nullptr, nullptr, &t, nullptr), 0x101u);
  AAP_CallbackList noProjection = t;
  noProjection.projection_status_cb = nullptr;
  EXPECT_EQ(aap_create_session(nullptr, nullptr, &noProjection, &h), 0x10Bu);
  EXPECT_EQ(aap_iface_current(), nullptr);
  std::string longPath(300, 'x');
  EXPECT_EQ(aap_create_session(longPath.c_str(), nullptr, &t, &h), 0x101u);
  EXPECT_TRUE(logs.contains("Couldn't copy config file.C=0,A=300"));
  EXPECT_EQ(aap_iface_current(), nullptr);

  create();
  uint32_t second = 55;
  EXPECT_EQ(aap_create_session(nullptr, nullptr, &t, &second), 0x108u);
  EXPECT_EQ(second, 55u);
  EXPECT_NE(aap_iface_current(), nullptr);
  EXPECT_EQ(aap_iface_current()->id, handle);
  EXPECT_TRUE(logs.contains("One Session already active.. Leaving"));
  // Ids are never reused: a new interface gets a new handle.
  const uint32_t first = handle;
  {
    ClockPump pump(clock);
    ASSERT_EQ(aap_destroy_session(&handle), 0u);
  }
  ASSERT_EQ(aap_create_session(nullptr, nullptr, &t, &handle), 0u);
  EXPECT_NE(handle, first);
  EXPECT_TRUE(logs.contains("HU WiFi AP details not provided"));
}

// Another head-unit application listens on the address and port: the
// create fails (the session's 0x102 answered as a failed create, 0x108)
// and keeps nothing (no interface, no descriptor),
// rather than a session that listens on nothing and is never told. Once
// that one has gone, a create takes the port and a phone reaches it.
TEST_F(ApiTest, CreateOnAPortAnotherListenerHoldsFails) {
  AAP_CallbackList t = app.table();
  uint16_t port = 0;
  const int holder = fakephone::listenLoopback(&port);
  ASSERT_GE(holder, 0);
  AAP_WifiInfo w = wifi();
  w.port = port;
  const int fds = hu::test::process_fds(getpid());
  uint32_t h = 77;
  EXPECT_EQ(aap_create_session(xmlPath.c_str(), &w, &t, &h), 0x108u);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(logs.contains("Session creation failed. 0X102"));
  EXPECT_EQ(aap_iface_current(), nullptr);
  EXPECT_TRUE(logs.contains("Binding to server socket is failed:98"));
  EXPECT_TRUE(logs.contains("TCP server on 127.0.0.1 port " + std::to_string(w.port) + " cannot be started"));
  EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
      << hu::test::process_fd_targets(getpid());
  close(holder);
  ASSERT_EQ(aap_create_session(xmlPath.c_str(), &w, &t, &handle), 0u);
  ASSERT_NE(session(), nullptr);
  EXPECT_EQ(session()->transport_iface->tcp_listener()->bound_port(), static_cast<int>(w.port));
  phoneConnects();
}

TEST_F(ApiTest, ServiceCreateChecksTheSdkVersion) {
  struct {
    const char* version;
    uint32_t want;
  } cases[] = {{"8.0.6", 0x119}, {"8.0.4", 0x119}, {"9.0.5", 0x119}, {"08.0.5", 0}, {"8.0.5", 0}};
  for (const auto& k : cases) {
    AAP_CreateSessionReq req{};
    snprintf(req.sdk_version, sizeof req.sdk_version, "%s", k.version);
    AAP_CommResponse resp{};
    AAP_ServiceHandle* svc = nullptr;
    EXPECT_EQ(aap_service_process_create_session(&req, nullptr, nullptr, &svc, &resp), k.want) << k.version;
    if (k.want == 0) {
      ASSERT_NE(svc, nullptr);
      EXPECT_NE(resp.session_id, 0u);
      EXPECT_EQ(aap_service_destroy(&svc), 0u);
      EXPECT_EQ(svc, nullptr);
    } else {
      EXPECT_EQ(svc, nullptr);
    }
  }
  EXPECT_TRUE(logs.contains("SDK version 8.0.6 is not compatible with aap_service 8.0.5 - 8.0.5."));
  EXPECT_EQ(aap_service_compare_versions("8.0.10", "8.0.9"), 1);
  EXPECT_EQ(aap_service_compare_versions("8.0.9", "8.0.10"), -1);
}

TEST_F(ApiTest, DispatcherAnswers) {
  create();
  AAP_IfaceHandle* i = iface();
  auto req = std::make_unique<AAP_CommRequest>();
  auto resp = std::make_unique<AAP_CommResponse>();
  auto dispatch = [&](uint32_t type, uint32_t id) {
    memset(req.get(), 0, sizeof *req);
    memset(resp.get(), 0xEE, sizeof *resp);
    req->flag = AAP_MSG_FLAG_SYNC;
    req->type = type;
    req->session_id = id;
    return aap_service_process_iface_requests(i->service, req.get(), resp.get());
  };
  // A code outside the table: the unknown response type and the gate's refusal.
  EXPECT_EQ(dispatch(0x2030, i->session_id), 0x108u);
  EXPECT_EQ(resp->type, 0x301Bu);
  EXPECT_EQ(resp->status, 0x108u);
  EXPECT_EQ(resp->flag, AAP_MSG_FLAG_SYNC);
  EXPECT_EQ(resp->size, 0u);
  EXPECT_TRUE(logs.contains("Unknown Error!! Invalid response type 0X3030!!"));
  // A foreign session id destroys nothing.
  EXPECT_EQ(dispatch(E_AAP_REQ_DESTROY_SESSION, i->session_id + 1000), 0x100u);
  EXPECT_EQ(resp->type, 0x3003u);
  EXPECT_NE(serviceSession(), nullptr);
  EXPECT_EQ(dispatch(E_AAP_REQ_CREATE_SESSION, i->session_id), 0u);
  EXPECT_EQ(aap_service_process_iface_requests(nullptr, req.get(), resp.get()), AAP_FAILURE);

  // The configuration word: playback, browsing and the vendor-extension count.
  AAP_HUAttributes* a = session()->hu_attributes;
  struct {
    std::vector<uint32_t> subs;
    uint32_t count;  // entries claimed
    uint32_t vec;
    uint32_t want;
  } words[] = {
      {{0xC00, 0xC03}, 2, 1, 0x103},
      {{0xC03}, 1, 0, 0x2},
      {{0xC01}, 1, 3, 0x300},
      {{0xC00, 0xC03}, 11, 1, 0x100},  // a list of 11 entries is not read
      {{0xC00}, 0, 0, 0},
  };
  for (const auto& w : words) {
    for (size_t k = 0; k < w.subs.size(); ++k) a->subscriptions[k] = w.subs[k];
    a->num_subscriptions = w.count;
    a->num_vec_services = w.vec;
    ASSERT_EQ(dispatch(E_AAP_REQ_GET_XML_CONFIGURATION, i->session_id), 0u);
    ASSERT_EQ(resp->size, 4u);
    uint32_t word;
    memcpy(&word, resp->data, 4);
    EXPECT_EQ(word, w.want) << w.count;
  }
  a->num_subscriptions = 0;
  a->num_vec_services = 0;
  // A one-way request gets no response record and still the gate's status.
  memset(req.get(), 0, sizeof *req);
  req->type = E_AAP_REQ_SEND_KEY_INPUT;
  req->session_id = i->session_id;
  EXPECT_EQ(aap_service_process_iface_requests(i->service, req.get(), nullptr), 0x108u);
}

// ---------------------------------------------------------------- events

TEST_F(ApiTest, EachEventReachesItsSlotDecoded) {
  create();
  ASSERT_EQ(aap_iface_alloc_session_resources(iface()), 0u);
  ASSERT_NE(iface()->media_status, nullptr);

  AAP_BtPairReqEvent pair{};
  snprintf(pair.phone_address, sizeof pair.phone_address, "AA:BB:CC:DD:EE:FF");
  pair.pairing_type = 5;
  AAP_MediaPlaybackInfo play{};
  play.state = 2;
  snprintf(play.source, sizeof play.source, "Radio");
  play.duration = 321;
  play.shuffle = 1;
  play.repeat_one = 1;
  AAP_BatteryStatus battery{80, 3600, 1, {}};
  AAP_DeviceInfo dev = coretest::device(AAP_DEVICE_TYPE_USB, "Other", "SER9");
  uint8_t err[260] = {};
  const uint32_t code = 0x111;
  memcpy(err, &code, 4);
  snprintf(reinterpret_cast<char*>(err + 4), 256, "Video setup error");
  const uint64_t bug = 0x123456789ull;
  const uint32_t auth = 2;
  const uint32_t proj[2] = {0x404, 2};
  app.consumed = app.size();
  const uint32_t audio[2] = {AAP_AUDIO_STREAM_MEDIA, 0x900};
  const uint32_t stream[2] = {AAP_AUDIO_STREAM_GUIDANCE, 0x801};

  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> payload;
    std::function<bool(const Call&)> check;
  } cases[] = {
      {"pairing", E_AAP_BT_PAIRING_REQ_CB, bytesOf(pair),
       [](const Call& c) { return c.slot == 5 && c.texts[0] == "AA:BB:CC:DD:EE:FF" && c.a == 5; }},
      {"authentication", E_AAP_BT_AUTH_STATUS_CB, bytesOf(auth), [](const Call& c) { return c.slot == 6 && c.a == 2; }},
      {"projection", E_AAP_EVENT_PROJECTION, bytesOf(proj),
       [](const Call& c) { return c.slot == 3 && c.a == 0x404 && c.b == 2; }},
      {"audio state", E_AAP_EVENT_AUDIO_STATE, bytesOf(audio),
       [](const Call& c) { return c.slot == 4 && c.a == 0xA03 && c.b == 0x900; }},
      {"stream request", E_AAP_EVENT_STREAM_REQUEST, bytesOf(stream),
       [](const Call& c) { return c.slot == 2 && c.a == 0xA02 && c.b == 0x801; }},
      {"playback info", E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB, bytesOf(play),
       [](const Call& c) {
         return c.slot == 8 && c.a == 0 && c.b == 2 && c.texts[0] == "Radio" && c.wide == 321 &&
                c.bytes == std::vector<uint8_t>{1, 0, 1};
       }},
      {"metadata", E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB, metadata("", "Album", "Artist", std::string("\0\1\2", 3), "PL"),
       [](const Call& c) {
         return c.slot == 8 && c.a == 1 && c.nulls == std::vector<bool>{true, false, false, false, false} &&
                c.texts[1] == "Album" && c.texts[2] == "Artist" && c.texts[3] == "PL" &&
                c.bytes == std::vector<uint8_t>{0, 1, 2} && c.b == 215 && c.wide == 4 && c.texts.size() == 4;
       }},
      {"phone status, two calls", E_AAP_EVENT_PH_STATUS_CB, phoneStatus(2).done(),
       [](const Call& c) {
         return c.slot == 9 && c.a == 2 && c.b == 3 && c.texts[0] == "555-0100|Caller0|mobile|3|1|60" &&
                c.texts[1] == "555-0101|Caller1|mobile|3|2|61" && c.texts[2] == "|||0|0|0" && c.nulls[2];
       }},
      {"phone status, no call", E_AAP_EVENT_PH_STATUS_CB, phoneStatus(0).done(),
       [](const Call& c) { return c.slot == 9 && c.a == 0 && c.texts[0] == "|||0|0|0" && c.nulls[0]; }},
      {"navigation status", E_AAP_EVENT_NAV_DATA_CB, Ser().w(0x500).w(1).w(0).w(0).w(0).w(0).w(0).w(0).w(0).done(),
       [](const Call& c) { return c.slot == 10 && c.a == 0x500 && c.b == 1; }},
      {"next turn", E_AAP_EVENT_NAV_DATA_CB,
       Ser().w(0x501).w(0).w(4).w(2).w(3).w(0).w(2).w(4).w(5).raw("Main").raw("PN").done(),
       [](const Call& c) {
         return c.slot == 10 && c.a == 0x501 && c.texts[0] == "Main" && c.bytes == std::vector<uint8_t>{'P', 'N'} &&
                c.b == 2345;
       }},
      {"next turn without name or image", E_AAP_EVENT_NAV_DATA_CB,
       Ser().w(0x501).w(0).w(0).w(1).w(1).w(0).w(0).w(0).w(0).done(),
       [](const Call& c) { return c.slot == 10 && c.nulls == std::vector<bool>{true, true}; }},
      {"turn distance", E_AAP_EVENT_NAV_DATA_CB, Ser().w(0x502).w(850).w(60).w(850000).w(3).w(0).w(0).w(0).w(0).done(),
       [](const Call& c) { return c.slot == 10 && c.a == 0x502 && c.b == 850 && c.wide == 3; }},
      {"error", E_AAP_EVENT_ERROR, std::vector<uint8_t>(err, err + sizeof err),
       [](const Call& c) { return c.slot == 0 && c.a == 0x111 && c.texts[0] == "Video setup error"; }},
      {"bug report", E_AAP_EVENT_BUGREPORT_REQ, bytesOf(bug),
       [](const Call& c) { return c.slot == 14 && c.wide == 0x123456789ull; }},
      {"battery", E_AAP_BATTERY_STATUS_CB, bytesOf(battery),
       [](const Call& c) { return c.slot == 15 && c.a == 80 && c.b == 3600 && c.wide == 1; }},
      {"connected devices", E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, {}, [](const Call& c) { return c.slot == 16; }},
      {"switch", E_AAP_USER_SWITCH_REQ_CB, bytesOf(dev),
       [](const Call& c) { return c.slot == 17 && c.texts[0] == "Other" && c.texts[1] == "SER9" && c.a == 1; }},
  };
  // The pairing request and the playback status come the way the adapters
  // hand them to the session, which queues them with their records.
  AAP_AdvControllerCb adv(session());
  for (Case& k : cases) {
    if (k.type == E_AAP_BT_PAIRING_REQ_CB)
      adv.adv_bt_pairing_req_cb(&pair);
    else if (k.type == E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB)
      adv.ac_get_media_playback_info_cb(&play);
    else
      sessionEvent(k.type, k.payload);
    Call c;
    ASSERT_TRUE(app.waitFor([](const Call&) { return true; }, &c)) << k.what;
    EXPECT_TRUE(k.check(c)) << k.what << " slot " << c.slot;
    EXPECT_EQ(c.thread, "THREAD_701") << k.what;
  }
  EXPECT_TRUE(logs.contains("Giving BT pairing req callback. Mac=AA:BB:CC:DD:EE:FF,type=5"));
  EXPECT_TRUE(logs.contains("Adding BT event to queue.Mac=AA:BB:CC:DD:EE:FF,Method=0X5"));
}

// Texts in the session's records reach the application as valid UTF-8 with
// their lengths: the road name of a turn, a device's name and serial in a
// switch request (a full field without its NUL ending inside a character).
TEST_F(ApiTest, RecordTextsReachTheApplicationAsValidText) {
  create();
  const std::string road = "Stra\xC3\x9F" "e \xE0\x80\xAF";
  AAP_DeviceInfo dev = coretest::device(AAP_DEVICE_TYPE_USB, "x", "SER\xFF");
  memset(dev.device_name, 'n', sizeof dev.device_name);
  memcpy(dev.device_name + sizeof dev.device_name - 2, "\xC3\xA9", 2);  // fits only without its NUL
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> payload;
    std::function<bool(const Call&)> check;
  } cases[] = {
      {"next turn", E_AAP_EVENT_NAV_DATA_CB,
       Ser().w(0x501).w(0).w(static_cast<uint32_t>(road.size())).w(2).w(3).w(0).w(0).w(4).w(5).raw(road).done(),
       [](const Call& c) { return c.texts[0] == "Stra\xC3\x9F" "e \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"; }},
      {"switch", E_AAP_USER_SWITCH_REQ_CB, bytesOf(dev),
       [&](const Call& c) {
         return c.texts[0] == std::string(sizeof dev.device_name - 2, 'n') && c.texts[1] == "SER\xEF\xBF\xBD";
       }},
  };
  for (Case& k : cases) {
    sessionEvent(k.type, k.payload);
    Call c;
    ASSERT_TRUE(app.waitFor([](const Call&) { return true; }, &c)) << k.what;
    EXPECT_TRUE(k.check(c)) << k.what;
  }
}

TEST_F(ApiTest, MalformedEventsAreDropped) {
  create();
  ASSERT_EQ(aap_iface_alloc_session_resources(iface()), 0u);
  const size_t before = app.size();
  Ser six = phoneStatus(5);
  six.b[4] = 6;  // announces six calls
  std::vector<uint8_t> overMeta = metadata("Song", "", "", "", "");
  overMeta[4] = 200;  // the song's length runs past the payload
  Ser overNav = Ser().w(0x501).w(0).w(40).w(1).w(1).w(0).w(0).w(0).w(0);
  overNav.raw("Main");
  Ser overCall = phoneStatus(1);
  overCall.b[4 + 4 + 4 + 4] = 0xFF;  // the first number's length
  AAP_SessionInfo bigIcon{};
  bigIcon.state = AAP_SESSION_STATUS_WIFI_TCP_CONNECTED;
  bigIcon.icon_len = 2049;
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> payload;
    const char* line;
  } cases[] = {
      {"auth of 5 bytes", E_AAP_BT_AUTH_STATUS_CB, std::vector<uint8_t>(5, 0),
       "Received invalid message for BT. Expected=4, Actual=5"},
      {"pairing of 259 bytes", E_AAP_BT_PAIRING_REQ_CB, std::vector<uint8_t>(259, 'a'),
       "Received invalid message for BT. Expected=260, Actual=259"},
      {"projection of 4 bytes", E_AAP_EVENT_PROJECTION, std::vector<uint8_t>(4, 0),
       "Received invalid message for projection. Expected=8, Actual=4"},
      {"playback info of 267 bytes", E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB, std::vector<uint8_t>(267, 0),
       "Received invalid message. Expected=268 Actual=267"},
      {"metadata total off", E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB, Ser().field("a").w(0).w(0).w(0).w(0).w(1).w(2).done(1),
       "Received invalid message. Expected=34 Actual=33"},
      {"metadata overrun", E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB, overMeta, "Received invalid message. Expected="},
      {"six calls", E_AAP_EVENT_PH_STATUS_CB, six.done(), "Received invalid message for Phone status."},
      {"call field overrun", E_AAP_EVENT_PH_STATUS_CB, overCall.done(), "Received invalid message for Phone status."},
      {"navigation total off", E_AAP_EVENT_NAV_DATA_CB, Ser().w(0x500).w(1).w(0).w(0).w(0).w(0).w(0).w(0).w(0).done(-1),
       "Received invalid message for Nav status. Expected=39, Actual=40"},
      {"road name overrun", E_AAP_EVENT_NAV_DATA_CB, overNav.done(), "Received invalid message for Nav status."},
      {"error of 8 bytes", E_AAP_EVENT_ERROR, std::vector<uint8_t>(8, 0),
       "Received invalid message for error event. Expected=260, Actual=8"},
      {"battery of 8 bytes", E_AAP_BATTERY_STATUS_CB, std::vector<uint8_t>(8, 0),
       "Received invalid message for battery status. Expected=12, Actual=8"},
      {"switch of 100 bytes", E_AAP_USER_SWITCH_REQ_CB, std::vector<uint8_t>(100, 0),
       "Received invalid message for user switch req. Expected=136, Actual=100"},
      {"bug report of 4 bytes", E_AAP_EVENT_BUGREPORT_REQ, std::vector<uint8_t>(4, 0),
       "Received invalid message for bug reportReq. Expected=8, Actual=4"},
      {"browsing of 8 bytes", E_AAP_EVENT_MEDIA_BROWSING_CB, std::vector<uint8_t>(8, 0),
       "Received invalid message for MD. Expected=4, Actual=8"},
      {"session icon overrun", E_AAP_EVENT_SESSION_STATUS, bytesOf(bigIcon),
       "Received invalid message for session. Expected=2048, Actual=2049"},
      {"code 2", E_AAP_NOTIFICATION_CB, std::vector<uint8_t>(4, 0), "Invalid message type received 0x2"},
      {"code 13", E_AAP_NATIVE_APP_EVENT, {}, "Invalid message type received 0xd"},
  };
  for (Case& k : cases) sessionEvent(k.type, k.payload);
  drain();
  for (Case& k : cases) EXPECT_TRUE(logs.contains(k.line)) << k.what;
  EXPECT_EQ(app.size(), before + 1) << "only the drain mark reached the application";

  // A foreign session id is dropped before dispatch.
  AAP_CommHeader h{};
  h.type = E_AAP_CAR_CONNECTED_DEVICE_REQ_CB;
  h.session_id = iface()->session_id + 7;
  EXPECT_EQ(aap_iface_post_service_event(&h, sizeof h, iface()), 0u);
  // A header whose size disagrees with the message length is refused.
  h.size = 12;
  EXPECT_EQ(aap_iface_post_service_event(&h, sizeof h, iface()), 0x101u);
  EXPECT_TRUE(logs.contains("Invalid event received. Expected=28, actual=16"));
  drain();
  EXPECT_EQ(app.size(), before + 2);
  EXPECT_TRUE(logs.contains("Received invalid session id " + std::to_string(iface()->session_id + 7) +
                            " from service, actual " + std::to_string(iface()->session_id)));

  // Without media status the playback events end early.
  aap_iface_free_session_resources(iface());
  AAP_MediaPlaybackInfo play{};
  sessionEvent(E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB, bytesOf(play));
  drain();
  EXPECT_TRUE(logs.contains("Media playback data is not allocated"));
  EXPECT_EQ(app.size(), before + 3);
}

TEST_F(ApiTest, EventsKeepTheirOrderAndWaitForTheSessionId) {
  create();
  app.consumed = app.size();
  for (uint64_t n = 1; n <= 50; ++n) sessionEvent(E_AAP_EVENT_BUGREPORT_REQ, &n, sizeof n);
  for (uint64_t n = 1; n <= 50; ++n) {
    Call c;
    ASSERT_TRUE(app.slot(14, &c));
    ASSERT_EQ(c.wide, n);
  }

  // An event that arrives while create still runs waits until the session
  // id is known instead of failing the session check.
  AAP_IfaceHandle* i = iface();
  const uint32_t id = i->session_id;
  omra_osal_mutex_lock(i->creation_mutex);
  i->creation_done.store(0);
  i->session_id = 0;
  AAP_CommHeader h{};
  h.type = E_AAP_CAR_CONNECTED_DEVICE_REQ_CB;
  h.session_id = id;
  ASSERT_EQ(aap_iface_post_service_event(&h, sizeof h, i), 0u);
  ASSERT_TRUE(adaptertest::eventually([&] {
    uint32_t n = 1;
    omra_osal_mutex_lock(i->event_mutex);
    aap_list_get_size(i->event_list, &n);
    omra_osal_mutex_unlock(i->event_mutex);
    return n == 0;
  }));
  i->session_id = id;
  i->creation_done.store(1);
  omra_osal_mutex_unlock(i->creation_mutex);
  ASSERT_TRUE(app.slot(16));
  EXPECT_FALSE(logs.contains("Received invalid session id"));
}

// ---------------------------------------------------- shared buffers

TEST_F(ApiTest, VendorExtensionAndBrowsingBuffers) {
  create();
  AAP_IfaceHandle* i = iface();
  ASSERT_NE(i->vec_in_buffer, nullptr);
  // Records the session side left: once each, then the buffer is empty.
  ASSERT_EQ(aap_vec_buffer_append(i->vec_in_buffer, kAapVecBufferSize, "ab", 2), 0);
  ASSERT_EQ(aap_vec_buffer_append(i->vec_in_buffer, kAapVecBufferSize, "cde", 3), 0);
  sessionEvent(E_AAP_EVENT_VEC_DATA_CB, nullptr, 0);
  Call c;
  ASSERT_TRUE(app.slot(12, &c));
  EXPECT_EQ(c.bytes, (std::vector<uint8_t>{'a', 'b'}));
  ASSERT_TRUE(app.slot(12, &c));
  EXPECT_EQ(c.bytes, (std::vector<uint8_t>{'c', 'd', 'e'}));
  drain();
  EXPECT_EQ(i->vec_in_buffer[kAapVecCountWord], 0u);
  EXPECT_EQ(i->vec_in_buffer[kAapVecPositionWord], 8u);

  // Media browsing: the application gets its own copy of the whole record.
  memset(i->media_browse_buffer, 0, 64);
  memcpy(i->media_browse_buffer, "\x03\x03\0\0root", 8);
  const uint32_t node = 0x300;
  sessionEvent(E_AAP_EVENT_MEDIA_BROWSING_CB, &node, 4);
  ASSERT_TRUE(app.slot(7, &c));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.bytes.data()) + 4, 4), "root");
  EXPECT_NE(c.wide, reinterpret_cast<uintptr_t>(i->media_browse_buffer));

  // The outgoing buffer: a record that no longer fits, a damaged position.
  uint32_t* out = i->vec_out_buffer;
  const std::vector<uint8_t> data(64, 5);
  out[kAapVecPositionWord] = 0x100000 - 60;
  EXPECT_EQ(aap_send_vec_data(&handle, data.data(), 64), 0x115u);
  EXPECT_TRUE(logs.contains("Cannot accommodate the data segment of size 64,total size remaining=56"));
  EXPECT_EQ(out[kAapVecPositionWord], 0x100000u - 60);
  aap_vec_buffer_reset(out);
  out[kAapVecPositionWord] = 0x7FFFFFFF;
  // Appended after the reset, refused by the session's gate and taken back.
  EXPECT_EQ(aap_send_vec_data(&handle, data.data(), 64), 0x108u);
  EXPECT_TRUE(logs.contains("VEC buffer write position 2147483647 is damaged, resetting it"));
  EXPECT_TRUE(logs.contains("Refused VEC data of len 64 taken back"));
  EXPECT_EQ(out[kAapVecCountWord], 0u);
  EXPECT_EQ(out[kAapVecPositionWord], 8u);
}

// A configuration file cut inside a number, as a partial write leaves it:
// the session starts on what the file holds before the cut, and the phone
// is offered that field's default, never the digits before the cut.
class ApiCutConfiguration : public ApiTest {
 protected:
  void adjustXml(std::string& xml) override {
    const std::string at = "<min_interval>1000";
    const size_t p = xml.find(at);
    ASSERT_NE(p, std::string::npos);
    xml.resize(p + at.size() - 1);  // "...<min_interval>100", its last byte ending the document
  }
};

TEST_F(ApiCutConfiguration, PhoneIsOfferedTheDefaultForTheCutNumber) {
  create();
  EXPECT_TRUE(logs.contains("Failed to parse XML. Err:AAP_XML_ERROR_INVALID_TAG"));
  phoneConnects();
  AAP_StartInfo st = startInfo();
  ASSERT_EQ(aap_start_session(&handle, &st), 0u);
  ASSERT_TRUE(app.status(AAP_SESSION_STATE_CONNECTING, 0));
  ASSERT_EQ(phone->connect(5000), 0);
  projproto::ServiceDiscoveryResponse answer;
  discover(&answer);
  ASSERT_TRUE(app.status(AAP_SESSION_STATE_CONNECTED, 0));
  const projproto::NavigationStatusService* nav = nullptr;
  for (const auto& service : answer.services())
    if (service.has_navigation_status_service()) nav = &service.navigation_status_service();
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(nav->minimum_interval_ms(), 500);
  EXPECT_EQ(nav->type(), 2);  // the file's cluster type, before the cut
}

// The buffers are memory of this process: they need no OS-layer service.
class ApiNoService : public ApiTest {
 protected:
  void SetUp() override {
    withService = false;
    ApiTest::SetUp();
  }
};

TEST_F(ApiNoService, BuffersNeedNoService) {
  create();
  AAP_IfaceHandle* i = iface();
  ASSERT_NE(i->vec_out_buffer, nullptr);
  ASSERT_NE(i->vec_in_buffer, nullptr);
  ASSERT_NE(i->media_browse_buffer, nullptr);
  EXPECT_NE(i->vec_in_sem, -1);
  ASSERT_EQ(aap_vec_buffer_append(i->vec_in_buffer, kAapVecBufferSize, "in", 2), 0);
  sessionEvent(E_AAP_EVENT_VEC_DATA_CB, nullptr, 0);
  Call c;
  ASSERT_TRUE(app.slot(12, &c));
  EXPECT_EQ(c.bytes, (std::vector<uint8_t>{'i', 'n'}));
}

// ----------------------------------------------------------- concurrency

TEST_F(ApiTest, EachSynchronousCallerGetsItsOwnAnswer) {
  create();
  // Not started: key input is refused by the session (0x108), the
  // certificate time is taken (0).
  std::atomic<int> wrongRefused{0}, wrongTaken{0};
  auto refused = [&] {
    AAP_KeyEvent k{};
    for (int n = 0; n < 300; ++n)
      if (aap_send_key_input(&handle, &k) != 0x108u) wrongRefused++;
  };
  auto taken = [&] {
    for (int n = 0; n < 300; ++n)
      if (aap_set_cert_verification_time(&handle, n) != 0u) wrongTaken++;
  };
  std::thread a(refused), b(taken);
  a.join();
  b.join();
  EXPECT_EQ(wrongRefused.load(), 0);
  EXPECT_EQ(wrongTaken.load(), 0);
}

TEST_F(ApiTest, CallbacksMayCallSynchronousFunctions) {
  create();
  std::atomic<uint32_t> fromCallback{0xDEAD};
  app.onCall = [&](const Call& c) {
    if (c.slot == 16) fromCallback = aap_set_cert_verification_time(&handle, 1);
  };
  sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0);
  ASSERT_TRUE(app.slot(16));
  EXPECT_EQ(fromCallback.load(), 0u);
}

// Holds the application in its car-connected-devices callback until
// released; then runs `then` there, on the event thread.
struct HeldCallback {
  std::mutex m;
  std::condition_variable cv;
  bool inCallback = false, released = false;
  std::function<void()> then;

  // Posts the event (post) and waits until the callback is held.
  bool hold(App& app, const std::function<void()>& post) {
    app.onCall = [this](const Call& c) {
      if (c.slot != 16) return;
      std::unique_lock<std::mutex> l(m);
      inCallback = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
      l.unlock();
      if (then) then();
    };
    post();
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return inCallback; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
};

TEST_F(ApiTest, DestroyWithEventsQueuedLetsTheRunningCallbackFinish) {
  create();
  HeldCallback held;
  ASSERT_TRUE(held.hold(app, [&] { sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0); }));
  // Queued behind the running callback.
  AAP_IfaceHandle* i = iface();
  for (uint64_t n = 0; n < 20; ++n) {
    AAP_CommHeader h{};
    h.type = E_AAP_EVENT_BUGREPORT_REQ;
    h.session_id = i->session_id;
    h.size = 8;
    uint8_t msg[24];
    memcpy(msg, &h, 16);
    memcpy(msg + 16, &n, 8);
    ASSERT_EQ(aap_iface_post_service_event(msg, sizeof msg, i), 0u);
  }
  std::atomic<uint32_t> result{0xDEAD};
  std::thread destroyer([&] {
    ClockPump pump(clock);
    result = aap_destroy_session(&handle);
  });
  ASSERT_TRUE(adaptertest::eventually([&] { return logs.contains("Going to join the event thread"); }));
  held.release();
  destroyer.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(handle, 0u);
  // The callback in progress finished; none of the queued events ran.
  for (const Call& c : app.all()) EXPECT_NE(c.slot, 14);
  EXPECT_EQ(aap_destroy_session(&handle), 0x100u);
}

TEST_F(ApiTest, AuthenticationDataIsNeverLogged) {
  create();
  EXPECT_EQ(aap_send_bt_auth_data(&handle, "739164", 6, 4), 0x108u);
  EXPECT_TRUE(logs.contains("Sending BT authentication data of length 6, pairing type 4"));
  EXPECT_FALSE(logs.contains("739164"));
}

TEST_F(ApiTest, SecondDestroyWhileOneRunsIsBusy) {
  create();
  HeldCallback held;
  ASSERT_TRUE(held.hold(app, [&] { sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0); }));
  uint32_t copy = handle;
  std::thread destroyer([&] {
    ClockPump pump(clock);
    aap_destroy_session(&handle);
  });
  ASSERT_TRUE(adaptertest::eventually([&] { return logs.contains("Going to join the event thread"); }));
  EXPECT_EQ(aap_destroy_session(&copy), 0x109u);
  held.release();
  destroyer.join();
  EXPECT_EQ(handle, 0u);
}

// A callback that calls a request while the interface is being destroyed
// gets "invalid handle", not a half-destroyed interface.
TEST_F(ApiTest, RequestsDuringDestroyFindNoInterface) {
  create();
  std::atomic<uint32_t> late{0xDEAD};
  uint32_t copy = handle;
  HeldCallback held;
  held.then = [&] { late = aap_send_call_availability_status(&copy, 1); };
  ASSERT_TRUE(held.hold(app, [&] { sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0); }));
  std::thread destroyer([&] {
    ClockPump pump(clock);
    aap_destroy_session(&handle);
  });
  ASSERT_TRUE(adaptertest::eventually([&] { return logs.contains("Going to join the event thread"); }));
  held.release();
  destroyer.join();
  EXPECT_EQ(late.load(), AAP_ERR_INVALID_HANDLE);
  // Refused before it was made: nothing reached the service being destroyed.
  EXPECT_FALSE(logs.contains(std::string("Creating message for request type ") +
                             get_comm_req_type(E_AAP_REQ_CALL_AVAILABLE)));
  EXPECT_EQ(handle, 0u);
}

// Destroy on the application's thread while a callback calls start, stop or
// create: destroy waits for the event thread without the API mutex, and the
// callback's call is answered at once, so both end. Each call is made once
// destroy waits for the event thread and once racing destroy from its start.
TEST_F(ApiTest, CallbackCallsRacingDestroyNeverDeadlock) {
  struct Variant {
    const char* what;
    std::function<uint32_t(uint32_t*)> call;
    uint32_t want;
  } variants[] = {
      {"stop", [](uint32_t* h) { return aap_stop_session(h); }, AAP_ERR_INVALID_HANDLE},
      {"start",
       [](uint32_t* h) {
         AAP_StartInfo st = startInfo();
         return aap_start_session(h, &st);
       },
       AAP_ERR_INVALID_HANDLE},
      {"create",
       [this](uint32_t*) {
         AAP_CallbackList t = app.table();
         uint32_t other = 0;
         return aap_create_session(xmlPath.c_str(), nullptr, &t, &other);
       },
       AAP_ERR_INVALID_SESSION},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Variant& v : variants) {
      for (const bool afterJoinBegan : {true, false}) {
        SCOPED_TRACE(testing::Message() << v.what << (afterJoinBegan ? " once destroy waits" : " racing destroy")
                                        << ", round " << round);
        create();
        const size_t joins = logs.find("Going to join the event thread").size();
        uint32_t copy = handle;
        std::atomic<uint32_t> fromCallback{0xDEAD};
        HeldCallback held;
        held.then = [&] {
          if (afterJoinBegan)
            adaptertest::eventually([&] { return logs.find("Going to join the event thread").size() > joins; });
          fromCallback = v.call(&copy);
        };
        ASSERT_TRUE(held.hold(app, [&] { sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0); }));
        std::promise<uint32_t> destroyed;
        std::future<uint32_t> result = destroyed.get_future();
        std::thread destroyer([&] {
          ClockPump pump(clock);
          destroyed.set_value(aap_destroy_session(&handle));
        });
        held.release();
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
          ADD_FAILURE() << "destroy and the callback's call wait for each other";
          std::abort();  // the two threads can never be joined
        }
        destroyer.join();
        EXPECT_EQ(result.get(), 0u);
        // Racing, the call may also have come before destroy began.
        if (afterJoinBegan) {
          EXPECT_EQ(fromCallback.load(), v.want);
        }
        EXPECT_NE(fromCallback.load(), 0xDEADu);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(aap_iface_current(), nullptr);
        app.onCall = nullptr;
      }
    }
  }
}

// A callback may destroy its own interface: the event thread releases the
// interface once the callback returned, and a new one can be made at once.
TEST_F(ApiTest, DestroyFromItsOwnCallback) {
  create();
  uint32_t copy = handle;
  std::atomic<uint32_t> result{0xDEAD};
  std::atomic<uint32_t> afterward{0xDEAD};
  app.onCall = [&](const Call& c) {
    if (c.slot != 16) return;
    result = aap_destroy_session(&copy);
    afterward = aap_send_call_availability_status(&copy, 1);
  };
  sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0);
  ASSERT_TRUE(app.slot(16));
  ASSERT_TRUE(adaptertest::eventually([&] { return logs.contains("Event thread exited !"); }));
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(copy, 0u);
  EXPECT_EQ(afterward.load(), AAP_ERR_INVALID_HANDLE);
  EXPECT_TRUE(logs.contains("Destroyed from a callback: the event thread releases the rest"));
  EXPECT_EQ(aap_iface_current(), nullptr);
  app.onCall = nullptr;
  create();
  sessionEvent(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0);
  EXPECT_TRUE(app.slot(16));
}

// ----------------------------------------------------- vendor extension

// A record the session refuses or fails to send never reaches the phone
// later: before start (refused), and after start before the phone opened
// the channel (taken, then failed on the session's queue).
TEST_F(ApiTest, VendorDataRefusedOrFailedIsNeverDelivered) {
  create();
  phoneConnects();
  const auto send = [&](const std::string& text) {
    return aap_send_vec_data(&handle, reinterpret_cast<const uint8_t*>(text.data()),
                             static_cast<uint32_t>(text.size()));
  };
  EXPECT_EQ(send("idle"), 0x108u);
  EXPECT_EQ(iface()->vec_out_buffer[kAapVecCountWord], 0u);
  startAndDiscover();
  EXPECT_EQ(send("early"), 0u);
  Call c;
  ASSERT_TRUE(app.slot(0, &c));
  EXPECT_EQ(c.a, 0xFFFFFFFFu);
  EXPECT_EQ(c.texts[0], get_comm_req_type(E_AAP_REQ_SEND_VEC_DATA));
  EXPECT_EQ(iface()->vec_out_buffer[kAapVecCountWord], 0u);
  ASSERT_TRUE(openService(6, proj::AAPVECEndpoint::kServiceId));
  EXPECT_EQ(send("main"), 0u);
  EXPECT_EQ(send("last"), 0u);
  fakephone::Bytes got;
  ASSERT_TRUE(nextRaw(6, &got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "main");
  ASSERT_TRUE(nextRaw(6, &got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "last");
}

// ------------------------------------------------- destroy against calls

// Destroy while calls wait inside for the request mutex (another thread
// holds it, as a slow request would): each waiting call and each call made
// after destroy began answers "invalid handle", nothing of theirs reaches
// the session being destroyed, and destroy ends once the last has left.
TEST_F(ApiTest, DestroyWhileCallsWaitAnswersThemInvalidHandle) {
  struct Case {
    const char* what;
    uint32_t code;  // the request the call sends
    std::function<uint32_t(uint32_t*)> call;
    int inside;  // callers that reach the request mutex (start and stop: one, the others wait for the API mutex)
  };
  const auto key = [](uint32_t* h) {
    AAP_KeyEvent k{};
    return aap_send_key_input(h, &k);
  };
  const auto vehicle = [](uint32_t* h) {
    uint8_t bytes[16] = {};
    AAP_VehicleDataReq v{};
    v.sensor_type = 18;
    v.length = sizeof bytes;
    v.data = bytes;
    return aap_send_vehicle_data(h, &v);
  };
  const auto touch = [this](uint32_t* h) {
    iface()->video_focus.store(1);
    AAP_TouchEvent t{};
    t.num_pointers = 1;
    return aap_send_touch_input(h, &t);
  };
  const auto vec = [](uint32_t* h) {
    const uint8_t data[4] = {1, 2, 3, 4};
    return aap_send_vec_data(h, data, sizeof data);
  };
  const std::vector<Case> cases = {
      {"key input", E_AAP_REQ_SEND_KEY_INPUT, key, 3},
      {"vehicle data", E_AAP_REQ_SEND_VEHICLE_DATA, vehicle, 3},
      {"touch", E_AAP_REQ_SEND_TOUCH, touch, 3},
      {"certificate time", E_AAP_REQ_SET_CERT_VERIFICATION_TIME,
       [](uint32_t* h) { return aap_set_cert_verification_time(h, 5); }, 3},
      {"call availability", E_AAP_REQ_CALL_AVAILABLE,
       [](uint32_t* h) { return aap_send_call_availability_status(h, 1); }, 3},
      {"stream focus", E_AAP_REQ_SET_STREAM_FOCUS,
       [](uint32_t* h) { return aap_send_stream_focus_state(h, AAP_AUDIO_STREAM_MEDIA, AAP_AUDIO_STATE_GAIN, 0); }, 3},
      {"vendor data", E_AAP_REQ_SEND_VEC_DATA, vec, 1},
      {"start", E_AAP_REQ_START_SESSION,
       [](uint32_t* h) {
         AAP_StartInfo st = startInfo();
         return aap_start_session(h, &st);
       },
       1},
      {"stop", E_AAP_REQ_STOP_SESSION, [](uint32_t* h) { return aap_stop_session(h); }, 1},
  };
  constexpr int kCallers = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create();
    AAP_IfaceHandle* i = iface();
    const std::string made = std::string("Creating message for request type ") + get_comm_req_type(c.code);
    const size_t before = logs.find(made).size();
    omra_osal_mutex_lock(i->request_mutex);
    std::vector<uint32_t> results(kCallers, 0xDEAD);
    std::vector<std::thread> callers;
    for (int n = 0; n < kCallers; ++n) {
      callers.emplace_back([&, n] {
        uint32_t copy = handle;
        results[n] = c.call(&copy);
      });
    }
    ASSERT_TRUE(adaptertest::eventually([&] { return logs.find(made).size() == before + c.inside; }));
    std::thread destroyer([&] {
      ClockPump pump(clock);
      aap_destroy_session(&handle);
    });
    ASSERT_TRUE(adaptertest::eventually([] { return aap_iface_closing(); }));
    uint32_t late = handle;
    EXPECT_EQ(c.call(&late), AAP_ERR_INVALID_HANDLE);
    omra_osal_mutex_unlock(i->request_mutex);
    for (std::thread& t : callers) t.join();
    destroyer.join();
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(results, std::vector<uint32_t>(kCallers, AAP_ERR_INVALID_HANDLE));
    EXPECT_FALSE(aap_iface_closing());
  }
  EXPECT_TRUE(logs.contains("the session is being destroyed, request"));
}

// Eight application threads send requests that fail, faster than the
// application takes the error events: the session's queues stay within
// their bounds, the failures are counted into one error event per kind, and
// every accepted request is accounted for once the application catches up.
TEST_F(ApiTest, RequestStormStaysWithinTheBoundsAndCountsItsFailures) {
  connected();
  AAP_IfaceHandle* i = iface();
  AAP_SessionHandle* s = session();
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  app.onCall = [&](const Call& c) {
    if (c.slot != 0) return;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return released; });
  };
  // Errors only while the storm lasts (the session's threads read the
  // level meanwhile).
  const uint32_t savedLevel = __atomic_load_n(&g_uiMxEnabledLogLevel, __ATOMIC_RELAXED);
  __atomic_store_n(&g_uiMxEnabledLogLevel, 1u, __ATOMIC_RELAXED);
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<uint64_t> accepted{0}, busy{0}, other{0};
  std::vector<std::thread> storm;
  for (int t = 0; t < kThreads; ++t) {
    storm.emplace_back([&] {
      AAP_KeyEvent bad{};
      bad.kind = 99;  // no such kind: the session fails it
      for (int n = 0; n < kEach; ++n) {
        const uint32_t r = aap_send_key_input(&handle, &bad);
        (r == 0 ? accepted : r == AAP_ERR_BUSY ? busy : other)++;
      }
    });
  }
  for (std::thread& t : storm) t.join();
  __atomic_store_n(&g_uiMxEnabledLogLevel, savedLevel, __ATOMIC_RELAXED);
  EXPECT_EQ(other.load(), 0u);
  EXPECT_EQ(accepted + busy, static_cast<uint64_t>(kThreads * kEach));
  const SessionWorkQueue::Stats st = s->work_queue->stats();
  EXPECT_LE(st.peak_requests, AAP_DEFAULT_REQUEST_QUEUE_LIMIT);
  EXPECT_LE(st.peak_request_bytes, AAP_DEFAULT_REQUEST_QUEUE_BYTES);
  EXPECT_EQ(st.refused_requests, busy.load());
  {
    omra_osal_mutex_lock(i->event_mutex);
    // Beyond the bound only the first error of each kind may queue.
    EXPECT_LE(i->event_count_peak, i->event_limit + 16);
    EXPECT_LE(i->event_bytes_peak, i->event_limit_bytes);
    EXPECT_GT(i->errors_folded, 0u);
    omra_osal_mutex_unlock(i->event_mutex);
  }
  {
    std::lock_guard<std::mutex> l(m);
    released = true;
  }
  cv.notify_all();
  const std::string name = "E_AAP_REQ_SEND_KEY_INPUT";
  const std::string folded = " requests failed: " + name;
  const auto counted = [&] {
    uint64_t n = 0;
    bool sawFold = false;
    for (const Call& c : app.all()) {
      if (c.slot != 0) continue;
      const std::string& t = c.texts[0];
      if (t == name) {
        n += 1;
      } else if (t.size() > folded.size() && t.compare(t.size() - folded.size(), folded.size(), folded) == 0) {
        n += std::stoull(t.substr(0, t.size() - folded.size()));
        sawFold = true;
      }
    }
    return std::make_pair(n, sawFold);
  };
  ASSERT_TRUE(adaptertest::eventually([&] { return counted().first == accepted.load(); }, 60000))
      << counted().first << " of " << accepted.load();
  EXPECT_TRUE(counted().second);
  app.onCall = nullptr;
}

// The session's worker held while the application sends a burst past the
// request bound, synchronous (key input) and one-way (vehicle data): the
// refusals are answered busy, and logged only by the queue, once as it fills
// and with their count once it takes requests again, not a line (or three)
// each on their way back to the application.
TEST_F(ApiTest, ABurstOfRefusalsLogsALineAndACount) {
  connected();
  AAP_SessionHandle* s = session();
  struct Held : proj::WorkItem {
    std::mutex m;
    std::condition_variable cv;
    bool running = false, release = false;
    void run() override {
      std::unique_lock<std::mutex> l(m);
      running = true;
      cv.notify_all();
      cv.wait(l, [this] { return release; });
    }
  };
  auto* held = new Held;
  ASSERT_TRUE(s->work_queue->queueOrdered(std::unique_ptr<proj::WorkItem>(held), 0, SessionWorkQueue::Kind::kKeep));
  {
    std::unique_lock<std::mutex> l(held->m);
    ASSERT_TRUE(held->cv.wait_for(l, std::chrono::seconds(30), [&] { return held->running; }));
  }
  logs.clear();
  AAP_KeyEvent key{};
  key.kind = AAP_KEY_EVENT_NORMAL;
  key.key_code = 3;
  key.u.state = 1;
  std::vector<uint8_t> sensor(16, 7);
  AAP_VehicleDataReq vd{AAP_SENSOR_GYROSCOPE_DATA, sensor.data(), static_cast<uint32_t>(sensor.size())};
  uint64_t accepted = 0, busy = 0;
  for (uint32_t i = 0; i < AAP_DEFAULT_REQUEST_QUEUE_LIMIT + 500; ++i) {
    const uint32_t r = (i % 2) ? aap_send_key_input(&handle, &key) : aap_send_vehicle_data(&handle, &vd);
    if (r == 0) accepted++;
    else if (r == AAP_ERR_BUSY) busy++;
    else ADD_FAILURE() << std::hex << r;
  }
  EXPECT_EQ(accepted, AAP_DEFAULT_REQUEST_QUEUE_LIMIT);
  EXPECT_EQ(busy, 500u);
  EXPECT_EQ(1u, logs.find("Session work queue full").size());
  EXPECT_TRUE(logs.find("Failed to process the request").empty());
  EXPECT_TRUE(logs.find("0X109").empty());
  {
    std::lock_guard<std::mutex> l(held->m);
    held->release = true;
  }
  held->cv.notify_all();
  ASSERT_TRUE(adaptertest::eventually([&] { return s->work_queue->stats().requests == 0; }));
  EXPECT_EQ(aap_send_key_input(&handle, &key), 0u);
  EXPECT_TRUE(logs.contains("Session work queue takes requests again, 500 refused"));
}

// ------------------------------------------------------- event bound

// A phone floods navigation images at an application whose callback is
// slow: the event list stays within its bound by dropping the oldest
// next-turn events (one log line per overflow); the newest turn and every
// other event arrive, in order. Large images from the phone pass the byte
// bound, many small turns the count bound.
TEST_F(ApiTest, NavigationFloodStaysWithinTheEventBound) {
  connected();
  ASSERT_TRUE(openService(9, 8));
  AAP_IfaceHandle* i = iface();
  const auto counters = [&](uint64_t* arrived, uint64_t* dropped, uint32_t* queued) {
    omra_osal_mutex_lock(i->event_mutex);
    *arrived = i->events_arrived;
    *dropped = i->nav_images_dropped;
    *queued = i->event_count;
    omra_osal_mutex_unlock(i->event_mutex);
    // Turns the session's own queue let newer ones supersede never reach
    // the list: they count as arrived and dropped.
    const uint64_t superseded = session()->work_queue->stats().dropped_events;
    *arrived += superseded;
    *dropped += superseded;
  };
  struct Round {
    const char* what;
    int turns;
    size_t image;
    bool fromPhone;
  } rounds[] = {{"images from the phone", 150, 60 * 1024, true}, {"many small turns", 400, 16, false}};
  int overflows = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    app.onCall = [&](const Call& c) {
      if (c.slot != 10) return;
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return release; });
    };
    uint64_t before = 0, droppedBefore = 0, arrived = 0, dropped = 0;
    uint32_t queued = 0;
    counters(&before, &droppedBefore, &queued);
    const size_t callsBefore = app.size();
    const std::string image(r.image, 'i');
    for (int n = 0; n < r.turns; ++n) {
      const std::string road = "R" + std::to_string(n);
      if (r.fromPhone) {
        projproto::NavigationNextTurnEvent turn;
        turn.set_road(road);
        turn.set_turn_side(1);
        turn.set_event(3);
        turn.set_image(image);
        ASSERT_TRUE(phone->sendMessage(9, fakephone::message(proj::NAV_MESSAGE_NEXT_TURN, turn), true));
      } else {
        const auto e = Ser().w(AAP_NAV_TYPE_NEXT_TURN).w(0).w(static_cast<uint32_t>(road.size())).w(1).w(3).w(0)
                           .w(static_cast<uint32_t>(image.size())).w(90).w(1).raw(road).raw(image).done();
        sessionEvent(E_AAP_EVENT_NAV_DATA_CB, e);
      }
    }
    if (r.fromPhone) {
      // Answered after the reader handed on every turn before it.
      projproto::PingRequest ping;
      ping.set_timestamp(77);
      ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_PING_REQUEST, ping), true));
      ASSERT_TRUE(nextOfType(0, proj::MSG_PING_RESPONSE, nullptr, 60000));
    }
    // A small event of another kind after the flood still gets in; once it
    // is queued every turn before it was queued or dropped.
    const uint64_t mark = 0xF100D0 + static_cast<uint64_t>(overflows);
    sessionEvent(E_AAP_EVENT_BUGREPORT_REQ, &mark, sizeof mark);
    ASSERT_TRUE(adaptertest::eventually([&] {
      bool found = false;
      omra_osal_mutex_lock(i->event_mutex);
      for (AAP_LIST_NODE* n = i->event_list->head; n != nullptr && !found; n = n->next) {
        const auto* e = static_cast<const AAP_CommEvent*>(n->node_data);
        found = e->type == E_AAP_EVENT_BUGREPORT_REQ && e->size == sizeof mark &&
                memcmp(e->payload, &mark, sizeof mark) == 0;
      }
      omra_osal_mutex_unlock(i->event_mutex);
      return found;
    }));
    counters(&arrived, &dropped, &queued);
    EXPECT_GE(arrived, before + r.turns + 1);
    overflows++;
    omra_osal_mutex_lock(i->event_mutex);
    const uint64_t peak = i->event_bytes_peak;
    omra_osal_mutex_unlock(i->event_mutex);
    EXPECT_LE(peak, i->event_limit_bytes);
    EXPECT_LE(queued, i->event_limit);
    EXPECT_GT(dropped, droppedBefore);
    EXPECT_EQ(logs.find("dropping the oldest navigation images").size(), static_cast<size_t>(overflows));
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(app.seen([&](const Call& c) { return c.slot == 14 && c.wide == mark; }));
    app.onCall = nullptr;
    std::vector<int> turns;
    const std::vector<Call> all = app.all();
    for (size_t k = callsBefore; k < all.size(); ++k)
      if (all[k].slot == 10 && all[k].a == AAP_NAV_TYPE_NEXT_TURN) {
        turns.push_back(std::stoi(all[k].texts[0].substr(1)));
        EXPECT_EQ(all[k].bytes.size(), image.size());
      }
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns.back(), r.turns - 1);
    EXPECT_EQ(turns.size() + (dropped - droppedBefore), static_cast<size_t>(r.turns));
    for (size_t k = 1; k < turns.size(); ++k) EXPECT_LT(turns[k - 1], turns[k]);
  }
}

// ------------------------------------------------ a phone that reads nothing

// The head unit's configuration bounds what it queues for one phone.
class ApiQueueBound : public ApiTest {
 protected:
  static constexpr uint32_t kBound = 512 * 1024;
  void adjustXml(std::string& xml) override {
    replace(xml, "</head_unit>",
            "  <outgoing_queue_limit>" + std::to_string(kBound) + "</outgoing_queue_limit>\n  </head_unit>");
  }
  // Video set up and started on the channel, then frames, each acknowledged.
  bool playFrames(uint8_t ch, int frames) {
    projproto::Setup setup;
    setup.set_type(3);
    if (!phone->sendMessage(ch, fakephone::message(proj::MEDIA_MESSAGE_SETUP, setup), true) ||
        !nextOfType(ch, proj::MEDIA_MESSAGE_CONFIG))
      return false;
    projproto::Start start;
    start.set_session_id(1);
    start.set_configuration_index(0);
    if (!phone->sendMessage(ch, fakephone::message(proj::MEDIA_MESSAGE_START, start), true)) return false;
    for (int i = 0; i <= frames; i++) {
      // First the codec configuration (type 1), then the frames.
      const fakephone::Bytes m = i == 0 ? fakephone::Bytes{0x00, 0x01, 1, 2, 3}
                                        : projtest::mediaData(static_cast<uint64_t>(i), projtest::pattern(512, 1));
      if (!phone->sendMessage(ch, m, true) || !nextOfType(ch, proj::MEDIA_MESSAGE_ACK)) return false;
    }
    return true;
  }
};

// A phone that stops reading and keeps sending video frames (each one
// acknowledged) and pings carrying 16 kB (each one echoed): what waits for
// it never passes the bound; at the bound the link is closed with the
// bound's reason, the application sees the session end, and the next phone
// runs a whole session.
TEST_F(ApiQueueBound, PhoneThatStopsReadingIsCutOffThenTheNextRunsAWholeSession) {
  create();
  phoneConnects(4096);
  startAndDiscover();
  ASSERT_TRUE(openService(1, 1));
  ASSERT_TRUE(playFrames(1, 2));
  const proj::shared_ptr<proj::ProjReceiver> rx = session()->receiver;
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->channelManager().outgoingQueueLimit(), kBound);

  const fakephone::Bytes video = projtest::pattern(20 * 1024, 3);
  projproto::PingRequest ping;
  ping.set_data(std::string(16 * 1024, 'p'));
  const auto ended = [](const Call& c) { return c.slot == 1 && c.a == AAP_SESSION_STATE_DISCONNECTED; };
  // 36 MB at most: far beyond the bound and every buffer on the way.
  int rounds = 0;
  for (; rounds < 1000 && !app.seen(ended, 0); rounds++) {
    ping.set_timestamp(rounds);
    if (!phone->sendMessage(1, projtest::mediaData(static_cast<uint64_t>(100 + rounds), video), true) ||
        !phone->sendMessage(0, fakephone::message(proj::MSG_PING_REQUEST, ping), true))
      break;
  }
  Call c;
  ASSERT_TRUE(app.waitFor(ended, &c)) << rounds << " rounds";
  EXPECT_EQ(c.b, static_cast<uint32_t>(CC_ERR_OUTGOING_QUEUE_FULL));
  EXPECT_EQ(c.thread, "THREAD_701");
  // The queue itself: never past the bound, and full up to the last echo.
  // The reason reaches the session before the reader thread marks the queue
  // full for the transport's threads.
  const proj::ChannelManager& cm = rx->channelManager();
  EXPECT_TRUE(adaptertest::eventually([&] { return cm.outgoingQueueFull(); }));
  EXPECT_LE(cm.peakQueuedOutgoingBytes(), kBound);
  EXPECT_GT(cm.peakQueuedOutgoingBytes(), kBound - 2 - ping.ByteSizeLong());
  EXPECT_EQ(logs.find("would pass the bound of 524288 bytes").size(), 1u);
  EXPECT_TRUE(logs.contains("reaches the session as 0x11a (CC_ERR_OUTGOING_QUEUE_FULL)"));
  EXPECT_FALSE(logs.contains("Sending Framing Error notification!"));
  // The head unit closed the link: the phone reads what reached its socket,
  // then the end.
  EXPECT_TRUE(phone->link().waitClosed(kWaitMs));
  drain();
  const std::vector<Call> calls = app.all();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), ended), 1);

  // The application stops the ended session (the bye-bye it sends has no
  // link: the clock moves through its answer's wait).
  {
    ClockPump pump(clock);
    ASSERT_EQ(aap_stop_session(&handle), 0u);
    ASSERT_TRUE(app.status(0, 0));
  }
  // The next phone runs a whole session on the same interface.
  phone.reset();
  phoneConnects();
  startAndDiscover();
  ASSERT_TRUE(openService(1, 1));
  ASSERT_TRUE(playFrames(1, 3));
  ping.set_timestamp(4242);
  ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_PING_REQUEST, ping), true));
  fakephone::Bytes m;
  ASSERT_TRUE(nextOfType(0, proj::MSG_PING_RESPONSE, &m));
  projproto::PingResponse echo;
  ASSERT_TRUE(fakephone::parseBody(m, &echo));
  EXPECT_EQ(echo.timestamp(), 4242);
  EXPECT_EQ(echo.data(), ping.data());
  const proj::shared_ptr<proj::ProjReceiver> next = session()->receiver;
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->channelManager().outgoingQueueFull());
  ASSERT_EQ(aap_stop_session(&handle), 0u);
  answerByeBye();
  ASSERT_TRUE(app.status(0, 0));
  EXPECT_EQ(logs.find("would pass the bound").size(), 1u);
}

}  // namespace
}  // namespace apitest
