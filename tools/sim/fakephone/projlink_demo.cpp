// A scripted phone bringing one projection link up over TCP loopback: version,
// TLS, service discovery, the video channel, Setup, Start, one frame and its
// acknowledgement, key binding and one key report, a sensor value cached
// before the phone asks for it, bye-bye. Each step is printed; exit 0 when
// all passed.
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/usage.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <fakephone/benchlink.h>
#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>
#include <proj/audio_source.h>
#include <proj/input_source.h>
#include <proj/media_sink.h>
#include <proj/receiver.h>
#include <proj/sensor_source.h>

#include <projproto/control.pb.h>
#include <projproto/input.pb.h>
#include <projproto/media.pb.h>
#include <projproto/sensors.pb.h>
#include <projproto/services.pb.h>

namespace {

using fakephone::Bytes;
using fakephone::FakePhone;

using fakephone::bench::fail;
using fakephone::bench::say;

// Waits until cond holds, 10 s at most (far more than a loaded machine
// takes); true when it held.
bool waitUntil(const std::function<bool()>& cond) {
  // The clock is monotonic, so a change of the wall clock can't stretch or cut the wait. The
  // condition is tested before the clock on each turn, so one that comes true during the last 10
  // ms sleep still counts as held.
  const int64_t deadline = hu_clock_monotonic_ns() + 10 * 1000000000LL;
  while (!cond()) {
    if (hu_clock_monotonic_ns() > deadline) return false;
    hu_msleep(10);
  }
  return true;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Room for a blank, two hex digits and the closing NUL. The blank is left out while the string
  // is empty, so the bytes 0x00 0x01 become "00 01" without a leading blank.
  char tmp[4];
  for (uint8_t x : b) {
    std::snprintf(tmp, sizeof(tmp), "%s%02x", s.empty() ? "" : " ", x);
    s += tmp;
  }
  return s;
}

// Prints what the phone asks for and answers its bye-bye. The pointer to the receiver is plain and
// borrowed: main owns the receiver and sets the pointer before init hands this object over.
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
  // The answer goes out from inside the callback, and main waits for it as message 16 on channel
  // 0. With no receiver set, the reason is printed but nothing is sent, and that step would fail
  // after its 3 s.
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

// The sink pointer must be set before the callbacks are registered, because the frame callback
// uses it without a null check. It is borrowed from main, where the sink is a local.
class Video : public proj::IVideoSinkCallbacks {
 public:
  void dataAvailableCallback(int, uint64_t, uint8_t*, uint32_t) override {}
  // Acknowledges one frame per call under the session the frame came with. This produces the
  // 0x8004 message main waits for after its single frame; the overload above acknowledges nothing.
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

// Takes exactly the next message, on whatever channel it comes, and ends the program if it isn't
// the wanted one. Nothing is skipped, so the calls in main must follow the order in which the head
// unit sends. The receive has to stay first in the condition, since the later tests read what it
// filled in.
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

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projlink-demo\n"
      "A scripted phone brings one projection link up with the receiver over TCP\n"
      "loopback (version, TLS, service discovery, video, keys, a sensor, bye-bye);\n"
      "each step is printed, status 0 when all passed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu::log_set_stderr(false);
  fakephone::TestPki pki;

  proj::shared_ptr<proj::ProjReceiver> rx = fakephone::bench::benchReceiver(pki);
  proj::Controller& c = rx->controller();
  c.vehicleModelYear = "2025";
  c.headUnitModel = "Host";
  c.headUnitSoftwareVersion = "1.0";
  // The back pointer is filled in before init, and the shared_ptr built there takes ownership, so
  // main never deletes the object.
  auto* controller = new Controller;
  controller->receiver = rx.get();
  rx->init(proj::shared_ptr<proj::IControllerCallbacks>(controller));

  proj::VideoSink video(&rx->router(), 1);
  auto* videoCb = new Video;
  // Set before registerCallbacks, as the frame callback uses it unchecked. The shared_ptr made
  // there owns the callback object, while the sink stays a local of main.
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
  proj::InputSource input(&rx->router(), 2);
  input.setTouchScreen(800, 480, proj::TOUCHSCREEN_CAPACITIVE, false);
  // Five codes are supported, but the phone binds just 19, 20 and 23 later. That leaves 22 as a
  // key which is supported yet not bound.
  for (int code : {19, 20, 21, 22, 23}) input.addSupportedKeyCode(code);
  proj::SensorSource sensors(&rx->router(), 0, {1}, {});
  for (int kind : {proj::SENSOR_SPEED, proj::SENSOR_NIGHT_MODE, proj::SENSOR_DRIVING_STATUS}) {
    sensors.registerSensor(kind);
  }
  // The services are registered by address and are locals declared after rx, so they are destroyed
  // before main lets go of its receiver. That is why the shutdown at the end is called explicitly,
  // while they still exist.
  rx->registerService(&video);
  rx->registerService(&mic);
  rx->registerService(&media);
  rx->registerService(&input);
  rx->registerService(&sensors);

  fakephone::bench::LoopbackLink link = fakephone::bench::loopbackLink();
  const int huFd = link.headUnitFd;
  say("headunit", "listening on 127.0.0.1:%u", link.port);
  say("phone", "connected over TCP");
  FakePhone phone(std::move(link.phoneEnd), pki.rootCertPem(), pki.phone());

  int status = 0;
  {
    // This block bounds the transport's life. Its destructor requests a stop, waits for the
    // threads to exit and closes the head unit's socket, so all of that is over before the
    // receiver is shut down below.
    fakephone::SocketTransport transport(rx, huFd);
    if (!transport.start()) fail("transport threads");
    rx->start();

    FakePhone::Received r;
    // The head unit speaks first: the phone has sent nothing yet when it waits for message 1.
    if (!phone.receive(&r, 3000) || fakephone::messageType(r.message) != 1) fail("version request");
    say("phone", "version request: %s", hex(r.message).c_str());
    FakePhone::Received auth;
    // Zero means success. The AuthResponse is handed back as well, so that its flags can show
    // whether it travelled encrypted.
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
    // Stays -1 until a media sink with at least one video configuration turns up. A media sink
    // without any is listed as an audio sink, which is how the two are told apart here.
    int videoService = -1;
    for (const auto& s : sd.services()) {
      const char* kind = s.has_media_sink_service()
                             ? (s.media_sink_service().video_configs_size() ? "video sink"
                                                                            : "audio sink")
                             : s.has_media_source_service()  ? "microphone"
                             : s.has_input_source_service()  ? "input"
                             : s.has_sensor_source_service() ? "sensors"
                                                             : "other";
      say("phone", "  service %d: %s", s.id(), kind);
      if (s.has_media_sink_service() && s.media_sink_service().video_configs_size()) {
        videoService = s.id();
      }
    }
    if (videoService < 0) fail("no video service");

    // The phone picks the channel number, and it need not equal the service id: the sensors below
    // use channel 3 for service 7. Later messages about the video carry this channel.
    const uint8_t ch = 1;
    if (!phone.sendMessage(ch, fakephone::channelOpenRequest(0, videoService), true, true)) {
      fail("channel open");
    }
    auto open = expectMsg<projproto::ChannelOpenResponse>(phone, ch, 8, "channel open response");
    say("phone", "channel %d open to service %d: status %d", ch, videoService, open.status());

    // The type matches the codec type given to the video sink above. The answer, 0x8003, carries
    // the number of frames that may be unacknowledged at a time.
    projproto::Setup setup;
    setup.set_type(3);
    phone.sendMessage(ch, fakephone::message(0x8000, setup), true);
    auto config = expectMsg<projproto::Config>(phone, ch, 0x8003, "video config");
    std::string idx;
    // The comma goes in front of each index but the first, so indices 0 and 1 print as "0,1".
    for (uint32_t i : config.configuration_indices()) idx += (idx.empty() ? "" : ",") + std::to_string(i);
    say("phone", "Config: status %d, max_unacked %u, configurations %s", config.status(),
        config.max_unacked(), idx.c_str());

    projproto::Start start;
    start.set_session_id(1);
    start.set_configuration_index(1);
    phone.sendMessage(ch, fakephone::message(0x8001, start), true);
    say("phone", "Start: session 1, configuration 1");

    // Two bytes of message type, 0, then an eight-byte time stamp with the high byte first, here
    // 0x1234, so the head unit prints 4660. The resize adds 20000 payload bytes behind these 10.
    Bytes frame{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    frame.resize(10 + 20000, 0xAB);
    phone.sendMessage(ch, frame, true);
    say("phone", "sent one video frame of 20000 bytes (two link frames)");
    // Sent by the frame callback of Video, so its arrival shows that the frame came through whole
    // as far as that callback.
    auto ack = expectMsg<projproto::Ack>(phone, ch, 0x8004, "frame acknowledgement");
    say("phone", "Ack: session %d, %u frame(s)", ack.session_id(), ack.ack());

    // Input: the phone binds keys, the head unit reports one.
    const uint8_t inputCh = 2;
    phone.sendMessage(inputCh, fakephone::channelOpenRequest(0, 2), true, true);
    expectMsg<projproto::ChannelOpenResponse>(phone, inputCh, 8, "input channel open");
    // reportKey is called straight from this thread, not through the link, so the wait looks at
    // the input source's own state and not just at the response the phone received.
    waitUntil([&] { return input.isChannelOpen(); });
    projproto::KeyBindingRequest bind;
    for (int code : {19, 20, 23}) bind.add_keycodes(code);
    phone.sendMessage(inputCh, fakephone::message(proj::INPUT_MESSAGE_KEY_BINDING_REQUEST, bind),
                      true);
    auto bound = expectMsg<projproto::KeyBindingResponse>(
        phone, inputCh, proj::INPUT_MESSAGE_KEY_BINDING_RESPONSE, "key binding response");
    say("phone", "KeyBindingRequest for keys 19, 20, 23: status %d", bound.status());
    if (bound.status() != 0) fail("key binding");
    // Key 22 is supported but was not bound, key 23 is both. The differing time stamps, 1 and 2,
    // help to tell which of them the printed report belongs to.
    const int refused = input.reportKey(1, 22, true, 0);
    const int accepted = input.reportKey(2, 23, true, 0);
    say("headunit", "key 22 (not bound): %d; key 23 (bound): %d", refused, accepted);
    auto keyReport = expectMsg<projproto::InputReport>(phone, inputCh, proj::INPUT_MESSAGE_REPORT,
                                                       "key report");
    // Checked before the print below reads entry 0.
    if (keyReport.key_event().keys_size() != 1) fail("key report content");
    say("phone", "InputReport: key %u %s at %llu", keyReport.key_event().keys(0).keycode(),
        keyReport.key_event().keys(0).down() ? "down" : "up",
        static_cast<unsigned long long>(keyReport.timestamp()));

    // Sensors: a value reported before the phone asks is kept and follows
    // the phone's request.
    sensors.reportSpeedData(13890, false, false, false, 0);
    // The value is in thousandths, so 13890 stands for 13.890 m/s, about 50 km/h. It has to be
    // reported ahead of the request below, or the later batch would show nothing about caching.
    say("headunit", "speed 13.890 m/s reported before any request: kept");
    const uint8_t sensorCh = 3;
    // The service ids 7 here and 2 for the input are written out, not read from the discovery
    // response as the video's is. They must be kept in step with the ids the head unit announces.
    phone.sendMessage(sensorCh, fakephone::channelOpenRequest(0, 7), true, true);
    expectMsg<projproto::ChannelOpenResponse>(phone, sensorCh, 8, "sensor channel open");
    waitUntil([&] { return sensors.isChannelOpen(); });
    projproto::SensorRequest sreq;
    sreq.set_type(proj::SENSOR_SPEED);
    sreq.set_min_update_period(0);
    phone.sendMessage(sensorCh, fakephone::message(proj::SENSOR_MESSAGE_REQUEST, sreq), true);
    // The response has to arrive before the batch with the value, since expectMsg accepts only the
    // very next message.
    auto sresp = expectMsg<projproto::SensorResponse>(phone, sensorCh, proj::SENSOR_MESSAGE_RESPONSE,
                                                      "sensor response");
    say("phone", "SensorRequest for speed: status %d", sresp.status());
    auto sbatch = expectMsg<projproto::SensorBatch>(phone, sensorCh, proj::SENSOR_MESSAGE_BATCH,
                                                    "cached sensor value");
    // No speed is reported after the request, so one entry with 13890 can only be the value from
    // before it. The size is tested first because entry 0 is read next.
    if (sbatch.speed_data_size() != 1 || sbatch.speed_data(0).speed_e3() != 13890) {
      fail("cached speed value");
    }
    say("phone", "SensorBatch: speed %d (the value cached before the request)",
        sbatch.speed_data(0).speed_e3());

    projproto::ByeByeRequest bye;
    bye.set_reason(1);
    phone.sendMessage(0, fakephone::message(15, bye), true);
    // The answer comes from byeByeRequestCallback in Controller, through the receiver pointer set
    // in main.
    expectMsg<projproto::ByeByeResponse>(phone, 0, 16, "bye-bye response");
    say("phone", "bye-bye answered; closing the link");
    // Closing the phone's end wakes the head unit's poll, recv then returns 0 and the transport's
    // read returns -1. The wait below checks that the transport takes this as a stop by itself,
    // before its destructor would request one; otherwise the exit status is 1.
    phone.link().close();
    if (!waitUntil([&] { return transport.isStopRequested(); })) status = 1;
  }
  // Runs after the transport's destructor has waited for its threads, and while the registered
  // services are still alive.
  rx->shutdown();
  say("headunit", "link down, reader and writer joined");
  return status;
}
