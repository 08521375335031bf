/*
 * Runs a head unit session and a fake phone in one process and lets tests wait for what the
 * application is told. The callbacks in App copy their arguments into Call records, append them
 * under a lock and wake waiting tests, which search the list by predicate. ApiTest writes the
 * keys, certificates and configuration into a temporary root, then goes through a fixed order:
 * create makes the session, phoneConnects reads the listener's port from it, and startAndDiscover
 * needs both. After that, tests read the phone's side with nextOfType or nextRaw and the
 * application's side through App.
 */
#pragma once
// The function API as an application uses it: a session created with an
// XML file and Wi-Fi information, the OS layer's service running in this
// process (as an application's process has it), a fake phone reaching the session
// over TCP on 127.0.0.1 and every callback recorded with the thread it ran
// on. The clock is virtual.
#include <aap/aap_api.h>
#include <aap/aap_shared_buffers.h>
#include <hu/allocspare.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <omra_osal_binder.h>
#include <pthread.h>

#include <aap/aap_vec_endpoint.h>

#include "aap_iface.h"
#include "session_fixture.h"

namespace apitest {

using sessiontest::ClockPump;
// Default limit for waitFor, seen and slot. A wait returns as soon as a call matches, so the full
// ten seconds pass only when nothing does.
constexpr int kWaitMs = 10000;

// One callback as the application saw it.
struct Call {
  // Tells which callback made the record, for example 1 for session status, 12 for vendor data and
  // 14 for a bug report request. Tests match on these numbers, so they must stay as the functions
  // of App set them.
  int slot = -1;
  std::string thread;
  // What these hold depends on slot: for slot 1 state and reason, for slot 15 battery level and
  // remaining time.
  uint32_t a = 0, b = 0;
  uint64_t wide = 0;
  std::vector<uint8_t> bytes;  // a copy of the record or data
  std::vector<std::string> texts;
  std::vector<bool> nulls;  // which pointer fields were null
};

// The application's records are not the session's: a test failing the
// session's allocations spares what the callbacks keep.
class App {
 public:
  // Relies on table() having put the App itself into user_data.
  static App* self(void* u) { return static_cast<App*>(u); }
  static std::string threadName() {
    char n[32] = {};
    pthread_getname_np(pthread_self(), n, sizeof n);
    return n;
  }
  // Goes by the length and not by a terminator. Null and empty both become "", which is why some
  // callbacks also fill nulls.
  static std::string str(const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); }

  // Runs on the thread that made the callback, which is how the thread name gets recorded. The
  // hook is copied under the lock but called without it, so it may use size() or all() without
  // deadlock. It also runs before the record is stored: once waitFor returns a call, its hook has
  // finished.
  void add(Call c) {
    c.thread = threadName();
    std::function<void(const Call&)> hook;
    {
      std::lock_guard<std::mutex> l(lock);
      hook = onCall;
    }
    if (hook) hook(c);
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(std::move(c));
    cv.notify_all();
  }

  static int onError(void* u, uint32_t code, const char* text) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 0;
    c.a = code;
    c.texts = {text ? text : ""};
    self(u)->add(c);
    return 0;
  }
  static int onStatus(void* u, AAP_SessionInfo* info) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 1;
    c.a = info->state;
    c.b = info->reason;
    c.bytes.assign(reinterpret_cast<uint8_t*>(info), reinterpret_cast<uint8_t*>(info) + sizeof *info);
    AAP_IfaceHandle* i = aap_iface_current();
    // Sampled inside the callback, because a test looking afterwards could find the interface in
    // another state.
    c.wide = (i != nullptr && i->media_status != nullptr) ? 1 : 0;
    self(u)->add(c);
    return 0;
  }
  static int onStream(void* u, AAP_StreamType t, AAP_StreamRequest r) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 2;
    c.a = t;
    c.b = r;
    self(u)->add(c);
    return 0;
  }
  static int onProjection(void* u, uint32_t e, uint32_t v) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 3;
    c.a = e;
    c.b = v;
    self(u)->add(c);
    return 0;
  }
  static int onAudio(void* u, AAP_StreamType t, AAP_StreamState s) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 4;
    c.a = t;
    c.b = s;
    self(u)->add(c);
    return 0;
  }
  static int onPair(void* u, void* p) {
    hu::AllocSpare spare;
    auto* r = static_cast<AAP_BtPairReqEvent*>(p);
    Call c;
    c.slot = 5;
    c.texts = {r->phone_address};
    c.a = static_cast<uint32_t>(r->pairing_type);
    self(u)->add(c);
    return 0;
  }
  static int onAuth(void* u, uint32_t* s) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 6;
    c.a = *s;
    self(u)->add(c);
    return 0;
  }
  static int onMediaData(void* u, void* data) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 7;
    // The record only has to be 64 bytes long unless a test sets wholeMediaData; then
    // AAP_MEDIA_BROWSE_DATA_SIZE bytes are read from it.
    const size_t n = self(u)->wholeMediaData ? AAP_MEDIA_BROWSE_DATA_SIZE : 64;
    c.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    // The address is kept as a number for comparison; the content to look at is the copy in bytes.
    c.wide = reinterpret_cast<uintptr_t>(data);
    self(u)->add(c);
    return 0;
  }
  static int onMediaStatus(void* u, void* p) {
    hu::AllocSpare spare;
    auto* ms = static_cast<AAP_MediaStatus*>(p);
    Call c;
    c.slot = 8;
    c.a = ms->kind;
    // kind says which member of the union is valid, so nothing of u may be read before this test.
    if (ms->kind == AAP_MEDIA_STATUS_PLAYBACK_INFO) {
      c.b = ms->u.info.state;
      c.texts = {ms->u.info.source};
      c.wide = ms->u.info.duration;
      c.bytes = {ms->u.info.shuffle, ms->u.info.repeat, ms->u.info.repeat_one};
    } else {
      const AAP_MediaMetadata& m = ms->u.metadata;
      c.texts = {str(m.song, m.song_len), str(m.album, m.album_len), str(m.artist, m.artist_len),
                 str(m.playlist, m.playlist_len)};
      c.nulls = {m.song == nullptr, m.album == nullptr, m.artist == nullptr, m.album_art == nullptr,
                 m.playlist == nullptr};
      if (m.album_art) c.bytes.assign(m.album_art, m.album_art + m.album_art_len);
      c.b = m.duration;
      // The cast keeps the value to 32 bits: a rating of -1 is stored as 0xFFFFFFFF and not
      // sign-extended to 64 bits.
      c.wide = static_cast<uint32_t>(m.rating);
      // Texts are NUL-terminated copies.
      if (m.song && m.song[m.song_len] != '\0') c.texts.push_back("unterminated");
    }
    self(u)->add(c);
    return 0;
  }
  static int onPhone(void* u, void* p) {
    hu::AllocSpare spare;
    auto* ps = static_cast<AAP_PhoneStatusInfo*>(p);
    Call c;
    c.slot = 9;
    c.a = ps->num_calls;
    c.b = ps->signal_strength;
    // Goes over the whole array and not just num_calls entries, so unused entries give a text too.
    // A call from 123 by Bob with no number type, no thumbnail, state 1 and duration 5 becomes
    // "123|Bob||0|1|5". texts and nulls share the same index.
    for (const AAP_CallInfo& ci : ps->calls) {
      c.texts.push_back(str(ci.number, ci.number_len) + "|" + str(ci.caller_id, ci.caller_id_len) + "|" +
                        str(ci.number_type, ci.number_type_len) + "|" + std::to_string(ci.thumbnail_len) +
                        "|" + std::to_string(ci.call_state) + "|" + std::to_string(ci.duration));
      c.nulls.push_back(ci.number == nullptr);
    }
    self(u)->add(c);
    return 0;
  }
  static int onNav(void* u, void* p) {
    hu::AllocSpare spare;
    auto* n = static_cast<AAP_NavStatusInfo*>(p);
    Call c;
    c.slot = 10;
    c.a = n->type;
    if (n->type == AAP_NAV_TYPE_NEXT_TURN) {
      const auto& t = n->u.next_turn;
      c.texts = {t.road_name ? t.road_name : "(null)"};
      if (t.turn_image) c.bytes.assign(t.turn_image, t.turn_image + t.turn_image_len);
      c.nulls = {t.road_name == nullptr, t.turn_image == nullptr};
      // Packs four values into decimal digits: side 1, event 2, angle 3 and number 4 give 1234.
      // The digits can be read back only while the last three values are below 10.
      c.b = t.turn_side * 1000 + t.turn_event * 100 + t.turn_angle * 10 + t.turn_number;
    } else if (n->type == AAP_NAV_TYPE_STATUS) {
      c.b = n->u.status.status;
    } else {
      c.b = n->u.distance.distance_meters;
      c.wide = n->u.distance.distance_unit;
    }
    self(u)->add(c);
    return 0;
  }
  static int onVec(void* u, uint8_t* data, uint32_t len) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 12;
    c.bytes.assign(data, data + len);
    self(u)->add(c);
    return 0;
  }
  static int onBugReport(void* u, uint64_t v) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 14;
    c.wide = v;
    self(u)->add(c);
    return 0;
  }
  static int onBattery(void* u, void* p) {
    hu::AllocSpare spare;
    auto* b = static_cast<AAP_BatteryStatus*>(p);
    Call c;
    c.slot = 15;
    c.a = static_cast<uint32_t>(b->battery_level);
    c.b = static_cast<uint32_t>(b->time_remaining);
    c.wide = b->battery_critical;
    self(u)->add(c);
    return 0;
  }
  static int onDevices(void* u) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 16;
    self(u)->add(c);
    return 0;
  }
  static int onSwitch(void* u, AAP_DeviceInfo* d) {
    hu::AllocSpare spare;
    Call c;
    c.slot = 17;
    c.texts = {d->device_name, d->serial};
    c.a = d->device_type;
    self(u)->add(c);
    return 0;
  }

  // Entries not assigned here stay null through the value initialisation. The App must outlive the
  // session, since user_data points at it.
  AAP_CallbackList table() {
    AAP_CallbackList t{};
    t.on_error_cb = onError;
    t.session_status_cb = onStatus;
    t.stream_request_cb = onStream;
    t.projection_status_cb = onProjection;
    t.audio_state_cb = onAudio;
    t.bt_pairing_req_cb = onPair;
    t.bt_auth_status_cb = onAuth;
    t.media_data_cb = onMediaData;
    t.media_status_cb = onMediaStatus;
    t.phone_status_cb = onPhone;
    t.nav_status_cb = onNav;
    t.vendor_extension_cb = onVec;
    t.bug_report_req_cb = onBugReport;
    t.battery_status_cb = onBattery;
    t.car_connected_dev_req_cb = onDevices;
    t.prepare_device_for_switch_req_cb = onSwitch;
    t.user_data = this;
    return t;
  }

  // The first not yet consumed call that matches; false on time-out.
  bool waitFor(const std::function<bool(const Call&)>& pred, Call* out = nullptr, int ms = kWaitMs) {
    // The predicate runs with the lock held, so it must not call size(), all() or another wait on
    // the same App; the mutex is not recursive.
    std::unique_lock<std::mutex> l(lock);
    // Fixed once, so calls that wake the loop without matching do not extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t i = consumed; i < calls.size(); ++i) {
        if (pred(calls[i])) {
          if (out) *out = calls[i];
          // Calls before the match are passed over for good. With slots 1, 4, 1 recorded, waiting
          // for 4 sets consumed to 2, and the first record can then be found only by seen.
          // Successive waits therefore check order as well.
          consumed = i + 1;
          return true;
        }
      }
      // The list is searched before the first wait, so a call already recorded is found even with
      // a limit of 0.
      if (cv.wait_until(l, end) == std::cv_status::timeout) return false;
    }
  }
  // Like waitFor, over every call so far, consuming nothing.
  bool seen(const std::function<bool(const Call&)>& pred, int ms = kWaitMs) {
    // Starts at the first record each time and leaves consumed alone, so it can be mixed with
    // waitFor without disturbing its order. The predicate runs under the lock here too.
    std::unique_lock<std::mutex> l(lock);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const Call& c : calls)
        if (pred(c)) return true;
      if (cv.wait_until(l, end) == std::cv_status::timeout) return false;
    }
  }
  bool slot(int s, Call* out = nullptr, int ms = kWaitMs) {
    return waitFor([s](const Call& c) { return c.slot == s; }, out, ms);
  }
  // Both values must match; statuses with another state or reason are skipped and count as
  // consumed.
  bool status(uint32_t state, uint32_t reason, Call* out = nullptr) {
    return waitFor([&](const Call& c) { return c.slot == 1 && c.a == state && c.b == reason; }, out);
  }
  size_t size() {
    std::lock_guard<std::mutex> l(lock);
    return calls.size();
  }
  // Returns a copy, so the caller can walk through it while callbacks keep adding records.
  std::vector<Call> all() {
    std::lock_guard<std::mutex> l(lock);
    return calls;
  }

  std::mutex lock;
  std::condition_variable cv;
  std::vector<Call> calls;
  // Index of the first record waitFor will look at; guarded by lock, like calls.
  size_t consumed = 0;
  // Called by add for each record. Set it under lock if callbacks may already be running, because
  // add reads it under that lock.
  std::function<void(const Call&)> onCall;
  // media_data_cb keeps the whole record rather than its first 64 bytes.
  bool wholeMediaData = false;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers have
// to check for that.
inline std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline void writeFile(const std::string& path, const std::string& text) {
  // A failed assertion leaves only this function; the caller carries on with its next statement.
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The session the service made for the interface.
inline AAP_SessionHandle* serviceSession() {
  // Each step of the chain is tested, so this can be called before a session exists and then gives
  // null. It takes the head of the list, which is enough for a process with one session.
  AAP_IfaceHandle* i = aap_iface_current();
  if (i == nullptr || i->service == nullptr || i->service->sessions == nullptr ||
      i->service->sessions->head == nullptr)
    return nullptr;
  return static_cast<AAP_SessionHandle*>(i->service->sessions->head->node_data);
}

class ApiTest : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  hu::VirtualClock clock;
  sdktest::AllLogLevels levels;
  hu::LogCapture logs;
  fakephone::TestPki pki;
  // Must be declared after pki, which makes it. It shares its name with the namespace, but
  // hu::test still resolves, because lookup before :: ignores variables.
  fakephone::KeyPair hu = pki.headUnit();
  // Used when phoneConnects issues the phone's certificate, so a test that wants another one
  // changes this first.
  fakephone::CertSpec phoneCert;
  App app;
  uint32_t handle = 0;
  pid_t sm = -1;
  std::unique_ptr<fakephone::FakePhone> phone;
  std::string xmlPath;
  // Read by SetUp, so a derived fixture clears it before calling ApiTest::SetUp, as one does when
  // another process already hosts the service.
  bool withService = true;
  int64_t lastPing = -1;

  static void SetUpTestSuite() {
    // Keeps every level visible although create asks for level 3.
    setenv("LOG_PREF", "AAP_IFACE -s -a -l6", 1);
  }

  void SetUp() override {
    aaptest::doubles_reset();
    ASSERT_EQ(hu_mkdirs("/sdcard", 0755), 0);
    if (withService) {
      sm = hu::test::spawn(SERVICEMANAGER_BIN, {});
      // The OS layer is initialised only once the service manager's binder path has appeared; the
      // spawned process needs a moment to create it.
      ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
      ASSERT_EQ(omra_osal_init(8, 8), OMRA_SUCCESS);
    }
    writeFile(root.dir() + "/root.pem", pki.rootCertPem());
    writeFile(root.dir() + "/client.pem", hu.certPem);
    writeFile(root.dir() + "/client.key", hu.keyPem);
    std::string xml = readFile(std::string(PROJSDK_FIXTURES) + "/hu_config.xml");
    ASSERT_FALSE(xml.empty());
    // The fixture names fixed system paths, so they are pointed at the files just written. The
    // names here must match those used in the three writeFile calls above.
    replace(xml, "/etc/projection/root.pem", root.dir() + "/root.pem");
    replace(xml, "/etc/projection/client.pem", root.dir() + "/client.pem");
    replace(xml, "/data/projection/client.key", root.dir() + "/client.key");
    // Media audio as PCM, which the player doubles take.
    replace(xml, "<type>AAC_LC_48KHZ_2</type>", "<type>PCM_48KHZ_2</type>");
    // Comes last before the file is written, so an override sees the final paths and the PCM type
    // and can change either.
    adjustXml(xml);
    xmlPath = root.dir() + "/hu.xml";
    writeFile(xmlPath, xml);
  }
  virtual void adjustXml(std::string&) {}
  // Changes the first occurrence only, and fails the test when the text is absent, so a changed
  // fixture file does not go unnoticed.
  static void replace(std::string& s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
  }
  void TearDown() override {
    // gtest calls TearDown even after a failed SetUp or test body, so what exists is checked
    // first: the session may never have been made or may be destroyed already.
    if (aap_iface_current() != nullptr) {
      ClockPump pump(clock);
      uint32_t h = aap_iface_current()->id;
      aap_destroy_session(&h);
    }
    // Released after the session, so the phone's end of the link is still there while the session
    // is being destroyed. The service manager goes last for the same reason.
    phone.reset();
    if (sm > 0) hu::test::stop(sm);
  }

  static AAP_WifiInfo wifi(const char* ip = "127.0.0.1") {
    AAP_WifiInfo w{};
    // Truncates a text too long for the field and still terminates it.
    snprintf(w.ip_address, sizeof w.ip_address, "%s", ip);
    return w;
  }
  void create() {
    AAP_CallbackList t = app.table();
    AAP_WifiInfo w = wifi();
    ASSERT_EQ(aap_create_session(xmlPath.c_str(), &w, &t, &handle), 0u);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(serviceSession(), nullptr);
  }
  AAP_IfaceHandle* iface() { return aap_iface_current(); }
  AAP_SessionHandle* session() { return serviceSession(); }

  // receiveBuffer > 0: the phone's own, small so that the head unit's
  // writes stall soon after the phone stops reading.
  void phoneConnects(int receiveBuffer = 0) {
    // Needs create() first: the port is the one the session's own listener was bound to.
    AAP_SessionHandle* s = session();
    auto link = fakephone::FdTransport::connectTcp(
        "127.0.0.1", static_cast<uint16_t>(s->transport_iface->tcp_listener()->bound_port()), 2000,
        receiveBuffer);
    ASSERT_TRUE(link);
    phone = std::make_unique<fakephone::FakePhone>(std::move(link), pki.rootCertPem(), pki.issue(phoneCert));
    // Waits until the application has been told of the link, so a start that follows comes after
    // the TCP connection.
    ASSERT_TRUE(app.status(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0));
  }
  static AAP_StartInfo startInfo() {
    AAP_StartInfo st{};
    st.device = coretest::device(AAP_DEVICE_TYPE_WIFI, "Pixel", "SER0");
    return st;
  }
  // Messages that do not match are read and dropped, so tests must ask in the order the head unit
  // sends. A negative type accepts any message on the channel.
  bool nextOfType(uint8_t channel, int type, fakephone::Bytes* out = nullptr, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      fakephone::FakePhone::Received r;
      // Receives in slices of 200 ms, so the deadline is looked at again even when the phone gets
      // nothing.
      if (!phone->receive(&r, 200)) continue;
      const int t = fakephone::messageType(r.message);
      // Matters when any type is accepted on channel 0: with type -1 a ping would otherwise be
      // taken for the message awaited.
      if (r.channel == 0 && t == proj::MSG_PING_REQUEST && type != proj::MSG_PING_REQUEST) continue;
      if (r.channel == channel && (type < 0 || t == type)) {
        if (out) *out = r.message;
        return true;
      }
    }
    return false;
  }
  // For data without a message type, such as vendor data: the whole message is returned and the
  // channel alone decides. Messages on other channels are dropped.
  bool nextRaw(uint8_t channel, fakephone::Bytes* out, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      fakephone::FakePhone::Received r;
      if (!phone->receive(&r, 200)) continue;
      if (r.channel == channel) {
        *out = r.message;
        return true;
      }
    }
    return false;
  }
  // Pass answer to look at the services offered; without it only the arrival of the response is
  // checked.
  void discover(projproto::ServiceDiscoveryResponse* answer = nullptr) {
    projproto::ServiceDiscoveryRequest req;
    req.set_small_icon("s");
    req.set_medium_icon("m");
    req.set_large_icon("l");
    req.set_label("label");
    req.set_device_name("Pixel");
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_SERVICE_DISCOVERY_REQUEST, req), true));
    fakephone::Bytes m;
    ASSERT_TRUE(nextOfType(0, proj::MSG_SERVICE_DISCOVERY_RESPONSE, &m));
    if (answer != nullptr) {
      ASSERT_TRUE(fakephone::parseBody(m, answer));
    }
  }
  // The answer is expected on the channel being opened, and only status 0 counts as success. ch is
  // then the channel for the service's messages.
  bool openService(uint8_t ch, int service) {
    if (!phone->sendMessage(ch, fakephone::channelOpenRequest(0, service), true, true)) return false;
    fakephone::Bytes m;
    projproto::ChannelOpenResponse open;
    return nextOfType(ch, proj::MSG_CHANNEL_OPEN_RESPONSE, &m) && fakephone::parseBody(m, &open) &&
           open.status() == 0;
  }
  // The phone connected: started and through service discovery.
  void startAndDiscover() {
    AAP_StartInfo st = startInfo();
    ASSERT_EQ(aap_start_session(&handle, &st), 0u);
    // Statuses are awaited in the order they must come: CONNECTING before the phone's handshake,
    // CONNECTED only after discovery has been answered.
    ASSERT_TRUE(app.status(AAP_SESSION_STATE_CONNECTING, 0));
    ASSERT_EQ(phone->connect(5000), 0);
    discover();
    ASSERT_TRUE(app.status(AAP_SESSION_STATE_CONNECTED, 0));
  }
  // Created, the phone connected, started and through service discovery.
  void connected() {
    create();
    phoneConnects();
    startAndDiscover();
  }
  void answerByeBye() {
    fakephone::Bytes m;
    // Waits up to five seconds, so the head unit must send its request before or during this call.
    ASSERT_TRUE(nextOfType(0, proj::MSG_BYEBYE_REQUEST, &m));
    projproto::ByeByeResponse resp;
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_BYEBYE_RESPONSE, resp), true));
  }
  // Queues an event on the session's work queue as the lower layers do.
  void sessionEvent(uint32_t type, const void* data, uint32_t size) {
    AAP_EventWrapper w{type, 0, data, size};
    create_and_add_event_queue(session(), session()->session_id, &w);
  }
  void sessionEvent(uint32_t type, const std::vector<uint8_t>& b) {
    // An empty vector is passed as null with size 0, since data() of an empty vector need not be
    // null.
    sessionEvent(type, b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size()));
  }
  // Everything queued before has reached the application.
  void drain() {
    // Adding the number of recorded calls makes each mark new: after 5 calls it ends in 5, and as
    // the marker itself is recorded, the next drain gets at least 6. An old marker cannot satisfy
    // a later drain.
    const uint64_t mark = 0xD1A1000000000000ull + app.size();
    sessionEvent(E_AAP_EVENT_BUGREPORT_REQ, &mark, sizeof mark);
    // Uses seen and not waitFor, so the calls before the marker stay unconsumed and the test can
    // still wait for them.
    ASSERT_TRUE(app.seen([&](const Call& c) { return c.slot == 14 && c.wide == mark; }));
  }
};

}  // namespace apitest
