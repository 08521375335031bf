// Bench run of the core controller: it builds the receiver's services and
// brings the link up with a scripted phone over TCP loopback, the phone
// answers the controller's pings a few times, then the controller stops
// with the bye-bye exchange. Each step is printed; exit 0 when all passed.
#include <aap/aap_configurations.h>
#include <aap/cc_core_controller.h>
#include <hu/logcapture.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <mutex>
#include <string>

#include <fakephone/benchlink.h>
#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>

#include <projproto/control.pb.h>
#include <projproto/services.pb.h>

namespace {

using fakephone::FakePhone;

using fakephone::bench::fail;
using fakephone::bench::say;

// Receives the controller's session events. Four of them are printed and the rest are ignored;
// none changes the exit status, which depends on the checks in main.
class Session : public CcIfaceControllerCb {
 public:
  // The name comes with a length, so it is printed with a precision and needs no terminator. The
  // four unnamed pointer and length pairs before it are not used.
  void cc_service_discovery_req_cb(const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                   const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                   const uint8_t* name, uint32_t name_len) override {
    say("session", "service discovery from \"%.*s\"", static_cast<int>(name_len),
        reinterpret_cast<const char*>(name));
  }
  void cc_unrecoverable_error_cb(int code) override { say("session", "unrecoverable error %#x", code); }
  void cc_bugreport_req_cb(int64_t) override {}
  void cc_ping_res_cb(int64_t) override {}
  void cc_battery_status_noti_cb(int, int, bool) override {}
  void cc_car_connected_device_req_cb() override {}
  void cc_user_switch_req_cb(AAP_DeviceInfo*) override {}
  void cc_byebye_req_cb(AAP_ByeByeReason) override {}
  void cc_byebye_res_cb() override { say("session", "phone answered the bye-bye"); }
  void cc_resource_focus_cb(AAP_StreamRequest) override {}
  void cc_nav_status_cb(const uint8_t*, uint32_t) override {}
  void cc_mic_state_cb(AAP_StreamType, AAP_AudioState) override {}
  void cc_wifi_low_signal_strength_cb(int code) override { say("session", "poor connection %#x", code); }
};

// Ignores every video event. The overrides are private here but are still reached through the
// public interface class, which is how the controller holds the object.
class NullVideo : public CcIfaceVideoSinkCb {
  void cc_video_setup_error_cb() override {}
  void cc_video_setup_cb() override {}
  void cc_video_playback_start_cb(int) override {}
  void cc_video_playback_stop_cb(int) override {}
  void cc_source_video_config_cb(AAP_VideoResType) override {}
  void cc_video_focus_req_cb(AAP_StreamRequest, int) override {}
  void cc_videoplayer_status_cb(uint32_t, uint32_t, void*, void*) override {}
};

class NullAudio : public CcIfaceAudioSinkCb {
  void cc_audio_setup_cb(AAP_AudioCodecType, AAP_StreamType) override {}
  void cc_audio_state_cb(AAP_StreamType, uint32_t) override {}
  void cc_audioplayer_status_cb(uint32_t, uint32_t, void*, void*, AAP_StreamType) override {}
};

// Returns a malloc'ed copy without a terminator, so the caller has to store the length beside it.
// The buffer then belongs to the attributes structure.
uint8_t* copy(const std::string& s) {
  auto* p = static_cast<uint8_t*>(std::malloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return p;
}

// Gives both receive loops in main the same waiting limit. After a false result r must not be
// used, so the loops count on fail() not returning.
bool receive(FakePhone& phone, FakePhone::Received* r) { return phone.receive(r, 5000); }

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projctl-demo\n"
      "Runs the core controller with a scripted phone over TCP loopback in the root\n"
      "HU_ROOT: the link comes up, the phone answers pings, the controller stops with\n"
      "the bye-bye exchange. Each step is printed; status 0 when all passed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("projctl-demo");
  fakephone::bench::setWhoWidth(10);
  hu::log_set_stderr(false);
  fakephone::TestPki pki;
  const fakephone::KeyPair hu = pki.headUnit();

  // Zeroed first, then given defaults, and only then the bench's own values, so that the defaults
  // cannot overwrite them.
  auto* a = static_cast<AAP_HUAttributes*>(std::calloc(1, sizeof(AAP_HUAttributes)));
  aap_hu_attributes_set_defaults(a);
  // The head unit and the phone are given the same root certificate, while each has its own key
  // pair.
  a->root_cert = copy(pki.rootCertPem());
  a->root_cert_len = static_cast<uint32_t>(pki.rootCertPem().size());
  a->client_cert = copy(hu.certPem);
  a->client_cert_len = static_cast<uint32_t>(hu.certPem.size());
  a->private_key = copy(hu.keyPem);
  a->private_key_len = static_cast<uint32_t>(hu.keyPem.size());
  std::snprintf(a->vehicle_make, sizeof a->vehicle_make, "Bench");
  std::snprintf(a->vehicle_model, sizeof a->vehicle_model, "Sandbox");
  std::snprintf(a->hu_make, sizeof a->hu_make, "HeadUnit");
  std::snprintf(a->display_name, sizeof a->display_name, "Bench car");
  a->num_subscriptions = 1;
  a->subscriptions[0] = AAP_SUBSCRIBE_NAVIGATION;
  AAPConfigurations config(a);

  // Shared by the controller and the socket transport, which is what joins the two.
  proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
  // The callback objects are declared outside the block that holds the controller, so they outlive
  // it.
  Session session;
  NullVideo video;
  NullAudio audio;
  AAP_ConfigParams threads{};
  AAP_WifiInfo wifi{};
  std::snprintf(wifi.bssid, sizeof wifi.bssid, "02:00:00:00:00:01");
  std::snprintf(wifi.ssid, sizeof wifi.ssid, "BenchAP");
  std::snprintf(wifi.password, sizeof wifi.password, "bench-pass");
  wifi.security_mode = 8;
  wifi.num_channels = 1;
  wifi.channels[0] = 36;
  AAP_DeviceInfo device{};
  device.device_type = AAP_DEVICE_TYPE_WIFI;
  std::snprintf(device.device_name, sizeof device.device_name, "Scripted phone");
  std::snprintf(device.serial, sizeof device.serial, "BENCH0001");

  // Kept outside the block so that the result of the stop can be judged after everything is torn
  // down.
  int status = 0;
  {
    // The block ends the controller's life before the attributes behind its configuration are
    // freed.
    CoreController cc(&config, rx);
    if (cc.cc_videosink_setup(false) != 0) fail("video set-up");
    if (cc.cc_init(&session, &video, &audio, nullptr, 0, &threads, &wifi, &device) != 0)
      fail("controller init");
    say("headunit", "controller built video, microphone, media and guidance audio, navigation "
                    "and Wi-Fi projection");

    fakephone::bench::LoopbackLink link = fakephone::bench::loopbackLink();
    const int huFd = link.headUnitFd;
    // Declared before the transport, so the phone's end of the link is still there when the
    // transport is destroyed.
    FakePhone phone(std::move(link.phoneEnd), pki.rootCertPem(), pki.phone());
    {
      fakephone::SocketTransport transport(rx, huFd);
      // The transport has to run before the session starts, as it carries the bytes. Starting the
      // session and connecting the phone happen on this one thread, so the start must return
      // before the phone has answered.
      if (!transport.start()) fail("transport threads");
      if (cc.cc_start_session() != 0) fail("start session");
      if (phone.connect(5000) != 0) fail("version and TLS");
      say("phone", "version exchanged, TLS up (%s)", phone.tls().version().c_str());

      projproto::ServiceDiscoveryRequest req;
      req.set_device_name("Scripted phone");
      req.set_label("bench");
      if (!phone.sendMessage(0, fakephone::message(proj::MSG_SERVICE_DISCOVERY_REQUEST, req), true))
        fail("send discovery");
      int pings = 0;
      bool discovered = false;
      // Pings and the discovery response may arrive in either order, so both conditions are
      // needed. If the response came only after the third ping, a fourth would be answered too.
      // Messages of other types are dropped.
      while (pings < 3 || !discovered) {
        FakePhone::Received r;
        if (!receive(phone, &r)) fail("pings");
        const int type = fakephone::messageType(r.message);
        if (type == proj::MSG_SERVICE_DISCOVERY_RESPONSE) {
          projproto::ServiceDiscoveryResponse resp;
          fakephone::parseBody(r.message, &resp);
          std::string ids;
          // Each id brings its own leading blank, so ids 1 and 2 print as "services 1 2".
          for (const auto& s : resp.services()) ids += " " + std::to_string(s.id());
          say("phone", "discovery: \"%s %s\", services%s", resp.make().c_str(), resp.model().c_str(),
              ids.c_str());
          discovered = true;
        } else if (type == proj::MSG_PING_REQUEST) {
          projproto::PingRequest ping;
          fakephone::parseBody(r.message, &ping);
          projproto::PingResponse answer;
          // The answer returns the time stamp of the request unchanged.
          answer.set_timestamp(ping.timestamp());
          phone.sendMessage(0, fakephone::message(proj::MSG_PING_RESPONSE, answer), true);
          say("phone", "ping %d (time stamp %lld us) answered", ++pings,
              static_cast<long long>(ping.timestamp()));
        }
      }

      // The stop runs on a second thread because this one plays the phone: called here directly,
      // it would keep the loop below from answering the bye-bye request it sends.
      auto stopped = std::async(std::launch::async, [&] { return cc.cc_stop_session(true); });
      for (;;) {
        FakePhone::Received r;
        if (!receive(phone, &r)) fail("bye-bye request");
        if (fakephone::messageType(r.message) != proj::MSG_BYEBYE_REQUEST) continue;  // a last ping
        projproto::ByeByeRequest bye;
        fakephone::parseBody(r.message, &bye);
        say("phone", "bye-bye request, reason %d; answering", bye.reason());
        phone.sendMessage(0, fakephone::message(proj::MSG_BYEBYE_RESPONSE, projproto::ByeByeResponse()),
                          true);
        break;
      }
      // Waits for the stop to finish, so the receiver is not stopped and the controller not
      // destroyed while that call is still running.
      status = stopped.get();
      say("headunit", "stop session returned %d, ping thread %s", status,
          cc.pingThreadRunning() ? "still running" : "joined");
      // Done while the transport still exists; it leaves scope next, and only then is the
      // controller destroyed.
      cc.cc_stop_receiver();
    }
    cc.cc_destroy();
  }
  aap_hu_attributes_free(&a);
  // A failed stop is reported only here, after the clean-up has run.
  if (status != 0) fail("bye-bye exchange");
  say("headunit", "done");
  return 0;
}
