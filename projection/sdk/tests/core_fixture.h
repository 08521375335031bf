/*
 * Builds a complete core controller for each test and gives the test both ends of it: the session
 * side as an event log, the phone side as messages to send and expect. SetUp fills the attributes
 * and creates the configuration and the controller; up() initialises and connects, after which
 * discover(), nextPing() and answerPing() play the phone. Values in the attributes and in the
 * current device have to be changed before up(). TearDown takes things apart in a fixed order:
 * session, transport, controller, then the base fixture.
 */
#pragma once
// A core controller over a real receiver and the fake phone: cc_init
// initialises and fills the receiver, the session's interfaces record what
// reaches them, the players are the link-seam doubles.
#include <aap/aap_configurations.h>
#include <aap/cc_core_controller.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "adapter_fixture.h"
#include "sdk_test_util.h"

namespace coretest {

using projtest::Bytes;
using projtest::ev;
using projtest::EventLog;

// Turns each callback into one text event in the log, its arguments joined to the name. Tests can
// wait for such an event whichever thread delivers it. The log is not owned and must outlive this
// object.
class ControllerIface : public CcIfaceControllerCb {
 public:
  explicit ControllerIface(EventLog* log) : log(log) {}
  // The length is passed separately, so the text need not end in a zero byte.
  static std::string text(const uint8_t* p, uint32_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  void cc_service_discovery_req_cb(const uint8_t* a, uint32_t al, const uint8_t* b, uint32_t bl,
                                   const uint8_t* c, uint32_t cl, const uint8_t* d, uint32_t dl,
                                   const uint8_t* e, uint32_t el) override {
    log->add(ev("discovery", text(a, al), text(b, bl), text(c, cl), text(d, dl), text(e, el)));
  }
  void cc_unrecoverable_error_cb(int code) override { log->add(ev("error", code)); }
  void cc_bugreport_req_cb(int64_t ts) override { log->add(ev("bugreport", ts)); }
  void cc_ping_res_cb(int64_t ts) override { log->add(ev("pingres", ts)); }
  void cc_battery_status_noti_cb(int level, int remaining, bool critical) override {
    log->add(ev("battery", level, remaining, critical));
  }
  void cc_car_connected_device_req_cb() override { log->add("devicesrequest"); }
  // The fields are read during the call and the pointer is not kept.
  void cc_user_switch_req_cb(AAP_DeviceInfo* d) override {
    log->add(ev("switch", d->device_name, d->serial, d->device_type));
  }
  void cc_byebye_req_cb(AAP_ByeByeReason r) override { log->add(ev("byebye-req", r)); }
  void cc_byebye_res_cb() override { log->add("byebye-res"); }
  void cc_resource_focus_cb(AAP_StreamRequest r) override { log->add(ev("focus", r)); }
  void cc_nav_status_cb(const uint8_t*, uint32_t length) override { log->add(ev("nav", length)); }
  void cc_mic_state_cb(AAP_StreamType s, AAP_AudioState st) override { log->add(ev("mic", s, st)); }
  void cc_wifi_low_signal_strength_cb(int code) override {
    // Logged before the hook runs, so the warning is on record even while the hook holds the
    // thread.
    log->add(ev("wifi-low", code));
    if (onWifiLow) onWifiLow();
  }
  EventLog* log;
  // Runs on the ping thread, after the warning.
  std::function<void()> onWifiLow;
};

// The caller gets a malloc block and has to release it with free. No zero byte is added, so the
// length must be stored next to the pointer.
inline uint8_t* copy_bytes(const std::string& s) {
  auto* p = static_cast<uint8_t*>(malloc(s.size()));
  memcpy(p, s.data(), s.size());
  return p;
}

// Starts from a zeroed record, and snprintf cuts names that are too long while still ending them
// properly.
inline AAP_DeviceInfo device(uint32_t type, const char* name, const char* serial) {
  AAP_DeviceInfo d{};
  d.device_type = type;
  snprintf(d.device_name, sizeof d.device_name, "%s", name);
  snprintf(d.serial, sizeof d.serial, "%s", serial);
  return d;
}

class CoreLink : public adaptertest::AdapterLink {
 protected:
  sdktest::Attributes attrs;
  std::unique_ptr<AAPConfigurations> config;
  ControllerIface iface{&log};
  adaptertest::VideoIface video{&log};
  adaptertest::AudioIface audio{&log};
  std::unique_ptr<CoreController> cc;
  AAP_ConfigParams threads{};
  AAP_WifiInfo wifi{};
  // The serial matters: device lists leave out the entry that carries SER0.
  AAP_DeviceInfo current = device(AAP_DEVICE_TYPE_USB, "This phone", "SER0");

  // Set in the constructor because GoogleTest calls SetUp only afterwards. cc_init does this step
  // instead.
  CoreLink() { initReceiverInSetUp = false; }

  void SetUp() override {
    AdapterLink::SetUp();
    AAP_HUAttributes* a = attrs.a;
    const std::string root = pki.rootCertPem();
    a->root_cert = copy_bytes(root);
    a->root_cert_len = static_cast<uint32_t>(root.size());
    a->client_cert = copy_bytes(hu.certPem);
    a->client_cert_len = static_cast<uint32_t>(hu.certPem.size());
    a->private_key = copy_bytes(hu.keyPem);
    a->private_key_len = static_cast<uint32_t>(hu.keyPem.size());
    snprintf(a->vehicle_make, sizeof a->vehicle_make, "Make");
    snprintf(a->vehicle_model, sizeof a->vehicle_model, "Model");
    snprintf(a->vehicle_model_year, sizeof a->vehicle_model_year, "2024");
    snprintf(a->vehicle_id, sizeof a->vehicle_id, "VIN1");
    snprintf(a->hu_make, sizeof a->hu_make, "HuMake");
    snprintf(a->hu_model, sizeof a->hu_model, "HuModel");
    snprintf(a->hu_sw_build, sizeof a->hu_sw_build, "build7");
    snprintf(a->hu_sw_version, sizeof a->hu_sw_version, "1.2");
    snprintf(a->display_name, sizeof a->display_name, "Car");
    // Reaches the phone as 1, one less than set here.
    a->driver_position = 2;
    a->session_config = 5;
    // Without this subscription there is neither a navigation endpoint nor a Wi-Fi projection.
    a->num_subscriptions = 1;
    a->subscriptions[0] = AAP_SUBSCRIBE_NAVIGATION;
    snprintf(wifi.bssid, sizeof wifi.bssid, "02:11:22:33:44:55");
    snprintf(wifi.ssid, sizeof wifi.ssid, "CarAP");
    snprintf(wifi.password, sizeof wifi.password, "secret-pass");
    wifi.security_mode = 8;
    wifi.num_channels = 1;
    wifi.channels[0] = 36;
    config = std::make_unique<AAPConfigurations>(attrs.a);
    cc = std::make_unique<CoreController>(config.get(), rx);
  }
  void TearDown() override {
    // State 2 means that the session has not been stopped yet. Passing false skips the bye-bye, so
    // no answer from the phone is needed. The null checks cover a SetUp that failed before the
    // controller was created.
    if (cc && cc->state() == 2) cc->cc_stop_session(false);
    transport.reset();
    if (cc) cc->cc_destroy();
    cc.reset();
    AdapterLink::TearDown();
  }
  // Starts the receiver through the controller, so that the session is started as well.
  void startReceiver() override { ASSERT_EQ(cc->cc_start_session(), 0); }

  // The video set-up has to come first, as cc_init returns -1 without it. Its own error code is
  // passed on unchanged.
  int init() {
    int r = cc->cc_videosink_setup(false);
    if (r != 0) return r;
    return cc->cc_init(&iface, &video, &audio, this, 0, &threads, &wifi, &current);
  }
  // Initialised, link up to TLS.
  void up() {
    ASSERT_EQ(init(), 0);
    connect();
  }
  // With these values the session logs "discovery:s:m:l:label:Pixel".
  projproto::ServiceDiscoveryResponse discover() {
    projproto::ServiceDiscoveryRequest req;
    req.set_small_icon("s");
    req.set_medium_icon("m");
    req.set_large_icon("l");
    req.set_label("label");
    req.set_device_name("Pixel");
    EXPECT_TRUE(send(0, proj::MSG_SERVICE_DISCOVERY_REQUEST, req));
    // The ping thread starts while the answer is being made; its first
    // ping still comes after the answer.
    return expect<projproto::ServiceDiscoveryResponse>(0, proj::MSG_SERVICE_DISCOVERY_RESPONSE);
  }
  // Returns the stamp in microseconds. The phone echoes it in answerPing.
  int64_t nextPing() {
    return expect<projproto::PingRequest>(0, proj::MSG_PING_REQUEST).timestamp();
  }
  bool answerPing(int64_t ts) {
    projproto::PingResponse r;
    r.set_timestamp(ts);
    return send(0, proj::MSG_PING_RESPONSE, r);
  }
};

}  // namespace coretest
