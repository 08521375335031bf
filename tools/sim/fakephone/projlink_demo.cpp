// A scripted phone bringing one projection link up over TCP loopback: version,
// TLS, service discovery, the video channel, Setup, Start, one frame and its
// acknowledgement, bye-bye. Each step is printed; exit 0 when all passed.
#include <hu/logcapture.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>
#include <proj/audio_source.h>
#include <proj/media_sink.h>
#include <proj/receiver.h>

#include <projproto/control.pb.h>
#include <projproto/media.pb.h>
#include <projproto/services.pb.h>

namespace {

using fakephone::Bytes;
using fakephone::FakePhone;

std::mutex gPrint;

void say(const char* who, const char* fmt, ...) {
  std::lock_guard<std::mutex> l(gPrint);
  std::printf("%-9s ", who);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

[[noreturn]] void fail(const char* step) {
  say("FAILED", "%s", step);
  std::exit(1);
}

std::string hex(const Bytes& b) {
  std::string s;
  char tmp[4];
  for (uint8_t x : b) {
    std::snprintf(tmp, sizeof(tmp), "%s%02x", s.empty() ? "" : " ", x);
    s += tmp;
  }
  return s;
}

class Controller : public proj::IControllerCallbacks {
 public:
  void serviceDiscoveryRequestCallback(const std::string&, const std::string&, const std::string&,
                                       const std::string& label,
                                       const std::string& device) override {
    say("headunit", "service discovery from \"%s\" (%s)", device.c_str(), label.c_str());
  }
  void unrecoverableErrorCallback(proj::MessageStatus err) override {
    say("headunit", "unrecoverable error %d", err);
  }
  void bugreportRequestCallback(int64_t) override {}
  void pingResponseCallback(int64_t) override {}
  void navigationFocusCallback(proj::NavFocusType) override {}
  void byeByeRequestCallback(proj::ByeByeReason reason) override {
    say("headunit", "phone says bye-bye (reason %d)", static_cast<int>(reason));
    if (receiver) receiver->controller().sendByeByeResponse();
  }
  void byeByeResponseCallback() override {}
  void voiceSessionNotificationCallback(proj::VoiceSessionStatus) override {}
  void audioFocusRequestCallback(proj::AudioFocusRequestType) override {}
  void carConnectedDevicesRequestCallback() override {}
  void userSwitchRequestCallback(const proj::ConnectedDeviceStruct&) override {}
  void batteryStatusNotificationCallback(int, int, bool) override {}
  proj::ProjReceiver* receiver = nullptr;
};

class Video : public proj::IVideoSinkCallbacks {
 public:
  void dataAvailableCallback(int, uint64_t, uint8_t*, uint32_t) override {}
  void dataAvailableCallback(int session, uint64_t ts, const proj::shared_ptr<proj::IoBuffer>&,
                             uint8_t*, uint32_t length) override {
    say("headunit", "video frame: session %d, time stamp %llu, %u bytes; acknowledged", session,
        static_cast<unsigned long long>(ts), length);
    sink->ackFrames(session, 1);
  }
  void codecConfigCallback(uint8_t*, uint32_t length) override {
    say("headunit", "codec configuration, %u bytes", length);
  }
  int setupCallback(int type) override {
    say("headunit", "video setup, codec type %d", type);
    return 0;
  }
  void playbackStartCallback(int session) override {
    say("headunit", "video playback started, session %d", session);
  }
  void playbackStopCallback(int session) override {
    say("headunit", "video playback stopped, session %d", session);
  }
  void sourceVideoConfigCallback(int index) override {
    say("headunit", "phone chose video configuration %d", index);
  }
  void videoFocusCallback(int, int) override {}
  proj::VideoSink* sink = nullptr;
};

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

}  // namespace

int main() {
  hu::log_set_stderr(false);
  fakephone::TestPki pki;
  const fakephone::KeyPair hu = pki.headUnit();

  proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
  proj::Controller& c = rx->controller();
  c.vehicleMake = "Bench";
  c.vehicleModel = "Sandbox";
  c.vehicleModelYear = "2025";
  c.headUnitMake = "HeadUnit";
  c.headUnitModel = "Host";
  c.headUnitSoftwareVersion = "1.0";
  c.displayName = "Bench car";
  if (!c.setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(), hu.keyPem.c_str())) {
    fail("head unit credentials");
  }
  auto* controller = new Controller;
  controller->receiver = rx.get();
  rx->init(proj::shared_ptr<proj::IControllerCallbacks>(controller));

  proj::VideoSink video(&rx->router(), 1);
  auto* videoCb = new Video;
  videoCb->sink = &video;
  video.setMediaCodecType(3);
  video.setMaxUnackedFrames(4);
  video.addSupportedConfiguration(1, 60, 0, 0, 160, 160, 0, 0);
  video.addSupportedConfiguration(2, 30, 0, 0, 200, 200, 0, 0);
  video.registerCallbacks(proj::shared_ptr<proj::IVideoSinkCallbacks>(videoCb));
  proj::AudioSource mic(&rx->router(), 3, 1);
  mic.setConfig(16000, 16, 1);
  proj::AudioSink media(&rx->router(), 4);
  media.setMediaCodecType(1);
  media.addSupportedConfiguration(48000, 16, 2);
  rx->registerService(&video);
  rx->registerService(&mic);
  rx->registerService(&media);

  uint16_t port = 0;
  const int lfd = fakephone::listenLoopback(&port);
  if (lfd < 0) fail("listen on 127.0.0.1");
  say("headunit", "listening on 127.0.0.1:%u", port);
  auto link = fakephone::FdTransport::connectTcp("127.0.0.1", port, 3000);
  const int huFd = fakephone::acceptWithin(lfd, 3000);
  ::close(lfd);
  if (!link || huFd < 0) fail("TCP connect");
  say("phone", "connected over TCP");
  FakePhone phone(std::move(link), pki.rootCertPem(), pki.phone());

  int status = 0;
  {
    fakephone::SocketTransport transport(rx, huFd);
    if (!transport.start()) fail("transport threads");
    rx->start();

    FakePhone::Received r;
    if (!phone.receive(&r, 3000) || fakephone::messageType(r.message) != 1) fail("version request");
    say("phone", "version request: %s", hex(r.message).c_str());
    FakePhone::Received auth;
    const int authStatus = phone.handshake(5000, &auth);
    if (authStatus != 0) fail("TLS handshake");
    say("phone", "TLS handshake done (%s), head unit certificate of \"%s\"",
        phone.tls().version().c_str(), phone.tls().peerOrganisation().c_str());
    say("phone", "AuthResponse status %d, %s", authStatus,
        (auth.flags & fakephone::kFlagEncrypted) ? "encrypted" : "in clear");

    projproto::ServiceDiscoveryRequest sdr;
    sdr.set_label("Bench phone");
    sdr.set_device_name("FakePhone");
    if (!phone.sendMessage(0, fakephone::message(5, sdr), true)) fail("service discovery request");
    auto sd = expectMsg<projproto::ServiceDiscoveryResponse>(phone, 0, 6, "service discovery");
    say("phone", "service discovery response: %s %s \"%s\", %d services", sd.head_unit_make().c_str(),
        sd.head_unit_model().c_str(), sd.display_name().c_str(), sd.services_size());
    int videoService = -1;
    for (const auto& s : sd.services()) {
      const char* kind = s.has_media_sink_service()
                             ? (s.media_sink_service().video_configs_size() ? "video sink"
                                                                            : "audio sink")
                             : s.has_media_source_service() ? "microphone" : "other";
      say("phone", "  service %d: %s", s.id(), kind);
      if (s.has_media_sink_service() && s.media_sink_service().video_configs_size()) {
        videoService = s.id();
      }
    }
    if (videoService < 0) fail("no video service");

    const uint8_t ch = 1;
    if (!phone.sendMessage(ch, fakephone::channelOpenRequest(0, videoService), true, true)) {
      fail("channel open");
    }
    auto open = expectMsg<projproto::ChannelOpenResponse>(phone, ch, 8, "channel open response");
    say("phone", "channel %d open to service %d: status %d", ch, videoService, open.status());

    projproto::Setup setup;
    setup.set_type(3);
    phone.sendMessage(ch, fakephone::message(0x8000, setup), true);
    auto config = expectMsg<projproto::Config>(phone, ch, 0x8003, "video config");
    std::string idx;
    for (uint32_t i : config.configuration_indices()) idx += (idx.empty() ? "" : ",") + std::to_string(i);
    say("phone", "Config: status %d, max_unacked %u, configurations %s", config.status(),
        config.max_unacked(), idx.c_str());

    projproto::Start start;
    start.set_session_id(1);
    start.set_configuration_index(1);
    phone.sendMessage(ch, fakephone::message(0x8001, start), true);
    say("phone", "Start: session 1, configuration 1");

    Bytes frame{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    frame.resize(10 + 20000, 0xAB);
    phone.sendMessage(ch, frame, true);
    say("phone", "sent one video frame of 20000 bytes (two link frames)");
    auto ack = expectMsg<projproto::Ack>(phone, ch, 0x8004, "frame acknowledgement");
    say("phone", "Ack: session %d, %u frame(s)", ack.session_id(), ack.ack());

    projproto::ByeByeRequest bye;
    bye.set_reason(1);
    phone.sendMessage(0, fakephone::message(15, bye), true);
    expectMsg<projproto::ByeByeResponse>(phone, 0, 16, "bye-bye response");
    say("phone", "bye-bye answered; closing the link");
    phone.link().close();
    for (int i = 0; i < 300 && !transport.isStopRequested(); i++) usleep(10000);
    if (!transport.isStopRequested()) status = 1;
  }
  rx->shutdown();
  say("headunit", "link down, reader and writer joined");
  return status;
}
