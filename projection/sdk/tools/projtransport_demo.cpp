// A scripted phone on the head unit's TCP server: the phone connects (a
// second phone is turned away while it waits), the session starts its
// transport on that connection, the phone binds keys and gets a key report
// through the input adapter, and its next turn reaches the session as a
// navigation record. Each step is printed; exit 0 when all passed.
#include <aap/aap_input_source.h>
#include <aap/aap_transport.h>
#include <aap/aap_wifi_nav.h>
#include <arpa/inet.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include <fakephone/benchlink.h>
#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>
#include <proj/navigation_status.h>
#include <proj/receiver.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/input.pb.h>
#include <projproto/services.pb.h>

namespace {

using fakephone::FakePhone;

using fakephone::bench::fail;
using fakephone::bench::say;

// Takes one received message and requires it to match channel, type and body format. It doesn't
// skip a message that fails the match, so the calls in main must follow the order in which the
// head unit answers. The wait is 3 s, and the step name is what a failure reports.
template <typename M>
M expectMsg(FakePhone& phone, uint8_t channel, int type, const char* step) {
  FakePhone::Received r;
  M m;
  if (!phone.receive(&r, 3000) || r.channel != channel || fakephone::messageType(r.message) != type ||
      !fakephone::parseBody(r.message, &m)) {
    fail(step);
  }
  return m;
}

class Controller : public fakephone::QuietController {
 public:
  void serviceDiscoveryRequestCallback(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string& device) override {
    say("headunit", "service discovery from \"%s\"", device.c_str());
  }
};

// The session's side: navigation records are printed.
class Session : public CcIfaceControllerCb {
 public:
  void cc_service_discovery_req_cb(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                   uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {}
  void cc_unrecoverable_error_cb(int) override {}
  void cc_bugreport_req_cb(int64_t) override {}
  void cc_ping_res_cb(int64_t) override {}
  void cc_battery_status_noti_cb(int, int, bool) override {}
  void cc_car_connected_device_req_cb() override {}
  void cc_user_switch_req_cb(AAP_DeviceInfo*) override {}
  void cc_byebye_req_cb(AAP_ByeByeReason) override {}
  void cc_byebye_res_cb() override {}
  void cc_resource_focus_cb(AAP_StreamRequest) override {}
  // Reads the record by fixed byte offsets: kind at 4, road length at 12, side at 16, event at 20,
  // image size at 28, with the road text starting at 40.
  void cc_nav_status_cb(const uint8_t* d, uint32_t length) override {
    // Builds a little-endian word byte by byte, so the record needs no alignment: 0B 00 00 00
    // reads as 11. The top byte is widened to uint32_t first, because shifting a set high bit into
    // a plain int would reach the sign bit.
    auto word = [&](size_t o) { return d[o] | (d[o + 1] << 8) | (d[o + 2] << 16) | (uint32_t(d[o + 3]) << 24); };
    uint32_t road = word(12);
    // The road's end comes from its length word, not from a terminating zero.
    std::string name(reinterpret_cast<const char*>(d) + 40, road);
    say("session", "navigation record kind %#x, %u bytes: road \"%s\", side %u, event %u, image %u bytes",
        word(4), length, name.c_str(), word(16), word(20), word(28));
    // Counted after the line is printed, so once main sees the count the record's output is
    // already out.
    records++;
  }
  void cc_mic_state_cb(AAP_StreamType, AAP_AudioState) override {}
  void cc_wifi_low_signal_strength_cb(int) override {}
  // Atomic because main polls it while the callback may run on another thread.
  std::atomic<int> records{0};
};

// Global because the transport is created with a null context pointer, which leaves the plain
// callback functions no object to reach.
std::atomic<int> gConnections{0};
void onStatus(AAP_TransDeviceInfo*, AAP_TransDevStatusType s, void*) {
  say("session", "device status %#x", s);
}
// Runs for every accepted connection, including the one that is then turned away, which is why
// main expects the count to reach 2.
void onConnection(void*) {
  gConnections++;
  say("session", "a phone connected to the TCP server");
}

// Polls every 10 ms for up to 300 rounds, about 3 s, and returns as soon as the condition holds.
// The check after the loop covers a change during the last sleep.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; i++) {
    if (cond()) return true;
    hu_msleep(10);
  }
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projtransport-demo\n"
      "A scripted phone on the head unit's TCP server in the root HU_ROOT: a second\n"
      "phone turned away, the transport started, keys bound and reported, a next turn\n"
      "as a navigation record. Each step is printed; status 0 when all passed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("projtransport-demo");
  hu::log_set_stderr(false);
  fakephone::TestPki pki;
  proj::shared_ptr<proj::ProjReceiver> rx = fakephone::bench::benchReceiver(pki);
  // The shared pointer takes ownership of the controller, so nothing here deletes it.
  rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new Controller));

  // The 2 is the service id that the phone names in its channel open request below; the two must
  // agree.
  AAPInputSource input(rx, 2);
  AAP_TouchScreenInfo ts{};
  AAP_TouchPadInfo tp{};
  AAP_KeyInfo keys{};
  // num_keys says how many leading entries of key_codes count. The phone later binds 19 and 23
  // from this list and leaves 20 unbound.
  keys.num_keys = 3;
  keys.key_codes[0] = 19;
  keys.key_codes[1] = 20;
  keys.key_codes[2] = 23;
  // Only keys are announced, so the touch screen and touch pad structures are passed zeroed.
  AAP_InputDevType kinds[] = {AAP_INPUT_DEV_KEYS};
  if (!input.init(800, 480, 1, kinds, &ts, &tp, &keys)) fail("input adapter");
  Session session;
  proj::shared_ptr<proj::INavigationStatusCallbacks> navCb(new NavCallbacks(&session, rx));
  // Service id 8 is what the phone asks for when it opens its navigation channel. Turns decoded by
  // this endpoint go through navCb to the session.
  proj::NavigationStatusEndpoint nav(&rx->router(), 8, 1000, 64, 64, 16, proj::NAV_TYPE_ENUM, navCb);
  // The receiver gets the address of a local object, so nav has to outlive the receiver's use of
  // it; shutdown() runs before main returns.
  rx->registerService(&nav);

  int rc = 0;
  {
    // Port 0 lets the system pick a free port, which is read back from the listener. The enclosing
    // block ends the transport's lifetime before the receiver is shut down.
    aap::AAPTransportIface front("127.0.0.1", 0, onStatus, onConnection, nullptr);
    if (front.tcp_listener() == nullptr || front.tcp_listener()->bound_port() <= 0) fail("TCP server");
    const int port = front.tcp_listener()->bound_port();
    say("headunit", "TCP server listening on 127.0.0.1:%d", port);
    auto link = fakephone::FdTransport::connectTcp("127.0.0.1", static_cast<uint16_t>(port), 3000);
    // A TCP connect can succeed before the server has accepted it. Waiting for the callback makes
    // sure this phone holds the waiting place before the second one tries.
    if (!link || !waitUntil([] { return gConnections.load() == 1; })) fail("first phone connect");
    say("phone", "connected over TCP");

    // A second phone while the first waits: turned away.
    auto second = fakephone::FdTransport::connectTcp("127.0.0.1", static_cast<uint16_t>(port), 3000);
    if (!second || !waitUntil([] { return gConnections.load() == 2; })) fail("second phone connect");
    // The second connect itself succeeds; the refusal shows only as the head unit closing the
    // connection.
    if (!second->waitClosed(3000)) fail("second phone turned away");
    say("phone2", "connection closed by the head unit: the first phone keeps its place");

    // The phone takes over the link, so link must not be used after this. Its certificates come
    // from the same pki object that the receiver was built with.
    FakePhone phone(std::move(link), pki.rootCertPem(), pki.phone());
    AAP_TransConfig cfg{};
    cfg.device.device_type = AAP_TRANS_DEV_WIFI;
    std::snprintf(cfg.device.device_name, sizeof cfg.device.device_name, "FakePhone");
    // Starts the transport on the connection accepted earlier; the receiver is started only after
    // this has returned 0.
    const int32_t started = front.start(rx, &cfg);
    say("headunit", "transport started on the waiting connection: %d", started);
    if (started != 0) fail("transport start");
    rx->start();
    if (phone.connect(5000) != 0) fail("version and TLS");
    say("phone", "version exchange and TLS done (%s)", phone.tls().version().c_str());
    projproto::ServiceDiscoveryRequest sdr;
    sdr.set_device_name("FakePhone");
    // Request type 5 on channel 0 is answered by type 6 on the same channel.
    phone.sendMessage(0, fakephone::message(5, sdr), true);
    auto sd = expectMsg<projproto::ServiceDiscoveryResponse>(phone, 0, 6, "service discovery");
    say("phone", "service discovery response: %d services", sd.services_size());

    const uint8_t inputCh = 2;
    phone.sendMessage(inputCh, fakephone::channelOpenRequest(0, 2), true, true);
    expectMsg<projproto::ChannelOpenResponse>(phone, inputCh, 8, "input channel open");
    // The open response may reach the phone before the endpoint reports its channel open, so the
    // flag is polled before a key is sent.
    waitUntil([&] { return input.endpoint()->isChannelOpen(); });
    // Key 23 is announced but not yet bound, so -1 is expected here; the value is checked together
    // with the later results.
    const int early = input.onKeyEvent(23, true, 0);
    say("headunit", "key 23 before the phone bound it: %d", early);
    projproto::KeyBindingRequest bind;
    for (int code : {19, 23}) bind.add_keycodes(code);
    phone.sendMessage(inputCh, fakephone::message(proj::INPUT_MESSAGE_KEY_BINDING_REQUEST, bind), true);
    // Waiting for the answer puts the binding in place before the next key event. A report sent
    // for the early key would arrive here instead and fail the type check.
    auto bound = expectMsg<projproto::KeyBindingResponse>(phone, inputCh, proj::INPUT_MESSAGE_KEY_BINDING_RESPONSE,
                                                          "key binding");
    say("phone", "KeyBindingRequest for keys 19, 23: status %d", bound.status());
    const int sent = input.onKeyEvent(23, true, 0);
    say("headunit", "key 23 after binding: %d", sent);
    auto report = expectMsg<projproto::InputReport>(phone, inputCh, proj::INPUT_MESSAGE_REPORT, "key report");
    // Three results must hold together: the unbound key refused, the bound key accepted, and
    // exactly one key in the report.
    if (early != -1 || sent != 0 || report.key_event().keys_size() != 1) fail("key report");
    say("phone", "InputReport: key %u %s", report.key_event().keys(0).keycode(),
        report.key_event().keys(0).down() ? "down" : "up");

    // The channel number is separate from the service id: channel 3 carries service 8, whereas
    // input uses 2 for both.
    const uint8_t navCh = 3;
    phone.sendMessage(navCh, fakephone::channelOpenRequest(0, 8), true, true);
    expectMsg<projproto::ChannelOpenResponse>(phone, navCh, 8, "navigation channel open");
    waitUntil([&] { return nav.isChannelOpen(); });
    projproto::NavigationNextTurnEvent turn;
    turn.set_road("Main Street");
    turn.set_turn_side(2);
    turn.set_event(19);
    // Filler bytes; only the image's size is printed by the session.
    turn.set_image(std::string(100, 'i'));
    phone.sendMessage(navCh, fakephone::message(proj::NAV_MESSAGE_NEXT_TURN, turn), true);
    say("phone", "next turn: \"Main Street\", side 2, event 19, 100-byte image");
    if (!waitUntil([&] { return session.records.load() == 1; })) fail("navigation record");

    // Stopped explicitly while the phone and its link still exist, since both are destroyed before
    // front at the end of the block.
    front.stop();
    say("headunit", "transport stopped, every thread joined");
  }
  // Runs while nav, input and session are still alive, because the receiver holds references to
  // them.
  rx->shutdown();
  say("headunit", "TCP server closed");
  return rc;
}
