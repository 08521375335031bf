#pragma once
// A session created through the service entry points, driven with request
// messages, with a fake phone that reaches it over TCP on 127.0.0.1. The
// clock is virtual: pings and the unsupported-device timer only move when a
// test advances it.
#include <aap/aap_session.h>
#include <aap/aap_session_callbacks.h>
#include <aap/plat_player_doubles.h>
#include <aap/usb_double.h>
#include <hu/clock.h>
#include <hu/clockpump.h>
#include <hu/logcapture.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace sessiontest {

constexpr int kWaitMs = 10000;

struct Event {
  uint32_t type = 0;
  uint32_t session_id = 0;
  std::vector<uint8_t> payload;
  int64_t at_ns = 0;  // when it was handed over, on the clock seam
  AAP_SessionInfo info() const {
    AAP_SessionInfo i{};
    memcpy(&i, payload.data(), payload.size() < sizeof i ? payload.size() : sizeof i);
    return i;
  }
  AAP_ErrorEvent error() const {
    AAP_ErrorEvent e{};
    memcpy(&e, payload.data(), payload.size() < sizeof e ? payload.size() : sizeof e);
    return e;
  }
};

// Everything the session hands to the application, in order.
class Recorder {
 public:
  static int cb(uint32_t id, AAP_CommEvent* e, void* user) {
    auto* r = static_cast<Recorder*>(user);
    Event ev;
    ev.type = e->type;
    ev.session_id = id;
    ev.at_ns = hu_clock_monotonic_ns();
    if (e->payload && e->size)
      ev.payload.assign(static_cast<uint8_t*>(e->payload), static_cast<uint8_t*>(e->payload) + e->size);
    std::unique_lock<std::mutex> l(r->lock);
    r->events.push_back(ev);
    r->cv.notify_all();
    if (r->holdOn && !r->held && r->holdOn(ev)) {
      r->held = true;
      r->cv.notify_all();
      r->cv.wait(l, [r] { return r->released; });
      l.unlock();
      if (r->afterHold) r->afterHold();
    }
    return 0;
  }
  // The callback of the first event that `pred` matches returns only at
  // release(), once it ran `after` (on the session's thread, as the
  // application would): the session's work queue stands still behind that
  // event until then.
  void hold(std::function<bool(const Event&)> pred, std::function<void()> after = nullptr) {
    std::lock_guard<std::mutex> l(lock);
    holdOn = std::move(pred);
    afterHold = std::move(after);
  }
  // True once the callback holds an event.
  bool holding(int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> l(lock);
    released = true;
    cv.notify_all();
  }
  // The first event from index `from` that matches; false on time-out.
  bool waitFor(const std::function<bool(const Event&)>& pred, Event* out = nullptr,
               int timeoutMs = kWaitMs, size_t* index = nullptr) {
    std::unique_lock<std::mutex> l(lock);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (size_t i = consumed; i < events.size(); ++i) {
        if (pred(events[i])) {
          if (out) *out = events[i];
          if (index) *index = i;
          consumed = i + 1;
          return true;
        }
      }
      if (cv.wait_until(l, end) == std::cv_status::timeout) return false;
    }
  }
  bool status(uint32_t state, uint32_t reason, Event* out = nullptr, int timeoutMs = kWaitMs) {
    return waitFor(
        [&](const Event& e) {
          return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == state && e.info().reason == reason;
        },
        out, timeoutMs);
  }
  bool error(uint32_t code, const char* name, int timeoutMs = kWaitMs) {
    return waitFor(
        [&](const Event& e) {
          return e.type == E_AAP_EVENT_ERROR && e.error().code == code && strcmp(e.error().text, name) == 0;
        },
        nullptr, timeoutMs);
  }
  size_t count(const std::function<bool(const Event&)>& pred) {
    std::lock_guard<std::mutex> l(lock);
    size_t n = 0;
    for (const Event& e : events) n += pred(e) ? 1 : 0;
    return n;
  }
  size_t size() {
    std::lock_guard<std::mutex> l(lock);
    return events.size();
  }

  std::mutex lock;
  std::condition_variable cv;
  std::vector<Event> events;
  size_t consumed = 0;
  std::function<bool(const Event&)> holdOn;
  std::function<void()> afterHold;
  bool held = false;
  bool released = false;
};

// The clock pump (hu/clockpump.h). Under it a stop's bound on its last
// sends to the phone runs out at once: a test of what reaches the phone at a
// stop moves the clock by hand.
using hu::test::ClockPump;

class SessionLink : public ::testing::Test {
 protected:
  hu::VirtualClock clock;
  adaptertest::AllLogLevels levels;
  hu::LogCapture logs;
  fakephone::TestPki pki;
  fakephone::KeyPair hu = pki.headUnit();
  fakephone::CertSpec phoneCert;
  Recorder rec;
  AAP_SessionHandle* s = nullptr;
  std::unique_ptr<fakephone::FakePhone> phone;
  int64_t lastPing = -1;

  void SetUp() override {
    aaptest::doubles_reset();
    AAP_CreateSessionReq req{};
    snprintf(req.wifi_info.ip_address, sizeof req.wifi_info.ip_address, "127.0.0.1");
    ASSERT_EQ(aap_service_create_session(&s, &req, Recorder::cb, &rec), 0u);
    ASSERT_NE(s, nullptr);
    installCredentials(s);
  }
  void TearDown() override {
    rec.release();
    if (s != nullptr) {
      ClockPump pump(clock);
      EXPECT_EQ(aap_service_destroy_session(&s), 0u);
    }
    phone.reset();
  }
  void installCredentials(AAP_SessionHandle* session) {
    AAP_HUAttributes* a = session->hu_attributes;
    const std::string root = pki.rootCertPem();
    free(a->root_cert);
    free(a->client_cert);
    free(a->private_key);
    a->root_cert = coretest::copy_bytes(root);
    a->root_cert_len = static_cast<uint32_t>(root.size());
    a->client_cert = coretest::copy_bytes(hu.certPem);
    a->client_cert_len = static_cast<uint32_t>(hu.certPem.size());
    a->private_key = coretest::copy_bytes(hu.keyPem);
    a->private_key_len = static_cast<uint32_t>(hu.keyPem.size());
  }

  uint32_t request(uint32_t code, const void* data, uint32_t size, AAP_SessionHandle* session = nullptr) {
    auto req = std::make_unique<AAP_CommRequest>();
    memset(req.get(), 0, sizeof *req);
    req->flag = AAP_MSG_FLAG_SYNC;
    req->type = code;
    req->size = size;
    if (data && size) memcpy(req->data, data, size);
    AAP_CommResponse* resp = reinterpret_cast<AAP_CommResponse*>(1);
    uint32_t rsize = 1;
    const uint32_t r = aap_service_session_process_request(session ? session : s, req.get(), &resp, &rsize);
    if (r == 0) {
      EXPECT_EQ(resp, nullptr);
      EXPECT_EQ(rsize, 0u);
    }
    return r;
  }
  template <typename T>
  uint32_t request(uint32_t code, const T& rec_) {
    return request(code, &rec_, sizeof rec_);
  }
  // Everything queued before has run once the unknown-code error arrives.
  void drain() {
    ASSERT_EQ(request(0x201B, nullptr, 0), 0u);
    ASSERT_TRUE(rec.error(0x101, "UNKNOWN"));
  }

  int port() const { return s->transport_iface->tcp_listener()->bound_port(); }
  // A phone opens the Wi-Fi connection; the application hears 0x304.
  void phoneConnects(AAP_SessionHandle* session = nullptr, bool expectEvent = true) {
    AAP_SessionHandle* ss = session ? session : s;
    auto link = fakephone::FdTransport::connectTcp(
        "127.0.0.1", static_cast<uint16_t>(ss->transport_iface->tcp_listener()->bound_port()), 2000);
    ASSERT_TRUE(link);
    phone = std::make_unique<fakephone::FakePhone>(std::move(link), pki.rootCertPem(), pki.issue(phoneCert));
    if (expectEvent) {
      ASSERT_TRUE(rec.status(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0));
    }
  }
  static AAP_StartInfo startInfo(uint32_t type, const char* name = "Pixel", const char* serial = "SER0") {
    AAP_StartInfo st{};
    st.device = coretest::device(type, name, serial);
    return st;
  }
  void start(uint32_t type = AAP_DEVICE_TYPE_WIFI) {
    ASSERT_EQ(request(E_AAP_REQ_START_SESSION, startInfo(type)), 0u);
    ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTING, 0));
  }
  void discover(const std::string& large = "large-icon", int timeoutMs = 5000, const std::string& label = "label",
                const std::string& name = "Pixel") {
    projproto::ServiceDiscoveryRequest req;
    req.set_small_icon("s");
    req.set_medium_icon("m");
    req.set_large_icon(large);
    req.set_label(label);
    req.set_device_name(name);
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_SERVICE_DISCOVERY_REQUEST, req), true));
    ASSERT_TRUE(nextOfType(0, proj::MSG_SERVICE_DISCOVERY_RESPONSE, nullptr, timeoutMs));
  }
  // Skips pings (remembering the newest) until a message of the type.
  bool nextOfType(uint8_t channel, int type, fakephone::Bytes* out = nullptr, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      fakephone::FakePhone::Received r;
      if (!phone->receive(&r, 200)) continue;
      const int t = fakephone::messageType(r.message);
      if (r.channel == 0 && t == proj::MSG_PING_REQUEST && type != proj::MSG_PING_REQUEST) {
        projproto::PingRequest ping;
        if (fakephone::parseBody(r.message, &ping)) lastPing = ping.timestamp();
        continue;
      }
      if (r.channel == channel && t == type) {
        if (out) *out = r.message;
        return true;
      }
    }
    return false;
  }
  // Started over Wi-Fi, the phone through TLS and service discovery.
  void connected() {
    phoneConnects();
    start();
    ASSERT_EQ(phone->connect(5000), 0);
    discover();
    ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, 0));
  }
  // The phone answers the head unit's bye-bye.
  void answerByeBye() {
    fakephone::Bytes m;
    ASSERT_TRUE(nextOfType(0, proj::MSG_BYEBYE_REQUEST, &m));
    projproto::ByeByeResponse resp;
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_BYEBYE_RESPONSE, resp), true));
  }
};

// A session whose first phone asks to switch to another device.
class SessionSwitch : public SessionLink {
 protected:
  std::unique_ptr<fakephone::FakePhone> first;

  // Connected with the first phone, which asks for the listed Wi-Fi tablet.
  void switchRequested(uint32_t type = AAP_DEVICE_TYPE_WIFI, const char* serial = "SER1") {
    connected();
    AAP_SupportedDevList l{};
    l.num_devices = 1;
    l.devices[0] = coretest::device(type, "Tablet", serial);
    ASSERT_EQ(request(E_AAP_REQ_AAP_SUPPORTED_DEV, l), 0u);
    ASSERT_TRUE(nextOfType(0, proj::MSG_CAR_CONNECTED_DEVICES));
    projproto::UserSwitchRequest req;
    req.mutable_selected_device()->set_device_name("Tablet");
    req.mutable_selected_device()->set_device_id(1);
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_USER_SWITCH_REQUEST, req), true));
    Event e;
    ASSERT_TRUE(rec.waitFor([](const Event& ev) { return ev.type == E_AAP_USER_SWITCH_REQ_CB; }, &e));
    AAP_DeviceInfo d{};
    memcpy(&d, e.payload.data(), sizeof d);
    EXPECT_STREQ(d.serial, serial);
    first = std::move(phone);
  }
  // The first phone reads the switch response and the bye-bye of the
  // switch, sends what `says` sends (while the switch waits for it) and
  // answers the bye-bye; the switch status, or 99.
  int firstPhoneLeaves(const std::function<bool(fakephone::FakePhone&)>& says = nullptr) {
    const int status = switchStatus();
    std::swap(phone, first);
    fakephone::Bytes m;
    projproto::ByeByeRequest bye;
    const bool ok = nextOfType(0, proj::MSG_BYEBYE_REQUEST, &m) && fakephone::parseBody(m, &bye) &&
                    bye.reason() == 2 && (!says || says(*phone)) &&
                    phone->sendMessage(0, fakephone::message(proj::MSG_BYEBYE_RESPONSE,
                                                             projproto::ByeByeResponse()),
                                       true);
    std::swap(phone, first);
    return ok ? status : 99;
  }
  // The whole switch from the first phone, connected over Wi-Fi, to a new
  // one of `type`: a Wi-Fi phone dials the switch connection, a USB one is
  // `serial` of the USB double in accessory mode. Once the session serves
  // the new link the new phone is `phone`, its link not yet through TLS,
  // and the first phone is gone.
  void switchTo(uint32_t type, const char* serial,
                const std::function<bool(fakephone::FakePhone&)>& firstSays = nullptr) {
    int phoneFd = -1, huFd = -1;
    if (type == AAP_DEVICE_TYPE_USB) {
      ASSERT_TRUE(fakephone::FdTransport::socketPair(&phoneFd, &huFd));
      usbdouble::add_device(serial, true, huFd);
    }
    ASSERT_NO_FATAL_FAILURE(switchRequested(type, serial));
    if (type == AAP_DEVICE_TYPE_USB) {
      phone = std::make_unique<fakephone::FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                                     pki.rootCertPem(), pki.issue(phoneCert));
    } else {
      ASSERT_NO_FATAL_FAILURE(phoneConnects(nullptr, false));
      ASSERT_TRUE(adaptertest::eventually(
          [&] { return s->transport_iface->tcp_listener()->is_switch_device_connected(); }));
    }
    uint32_t ready = 1;
    ASSERT_EQ(request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4), 0u);
    ASSERT_EQ(firstPhoneLeaves(firstSays), 0);
    ASSERT_TRUE(adaptertest::eventually([&] { return s->device_switched.load() == 1; }));
    first.reset();
  }
  int switchStatus() {
    std::swap(phone, first);
    fakephone::Bytes m;
    projproto::UserSwitchResponse resp;
    const bool ok = nextOfType(0, proj::MSG_USER_SWITCH_RESPONSE, &m) && fakephone::parseBody(m, &resp);
    std::swap(phone, first);
    return ok ? resp.status() : 99;
  }
};

}  // namespace sessiontest
