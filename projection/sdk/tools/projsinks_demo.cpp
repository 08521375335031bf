// Bench run of the media adapters: a scripted phone over TCP loopback starts
// video (frames decoded on the platform video player and acknowledged),
// plays media audio (held until the application's ready notification) and
// opens the microphone (its buffers counted). Each step is printed; exit 0
// when all passed.
#include <aap/aap_plat_player.h>
#include <aap/cc_audio_sink.h>
#include <aap/cc_audio_source.h>
#include <aap/cc_video_sink.h>
#include <android/native_window.h>
#include <hu/clock.h>
#include <hu/h264clip.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <fakephone/benchlink.h>
#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>
#include <projproto/control.pb.h>
#include <projproto/media.pb.h>
#include <projproto/services.pb.h>

// The application's audio player of the bench: counts what it is given (the
// program's definitions take the place of libprojaudio's Java players).
namespace {
// Atomic because the adapters may call the player from their own threads while main() reads the
// count.
std::atomic<uint64_t> g_audioFrames{0};
std::atomic<int> g_audioPlaying{0};
}  // namespace
extern "C" {
// Hands out handle 1 to whoever asks. The bench keeps nothing per player, and the functions below
// ignore the handle they are given.
int32_t aap_plat_aplayer_init(uint32_t* h, AAPAudioConfig*, AAPPlayerStatusCb, void*) {
  *h = 1;
  return 0;
}
// Counts one frame per call, whatever its length, and discards the data. The check near the end of
// main() relies on one call per media message.
int32_t aap_plat_aplayer_process_data(uint32_t, uint8_t*, uint32_t, uint64_t) {
  g_audioFrames.fetch_add(1);
  return 0;
}
int32_t aap_plat_aplayer_play(uint32_t) {
  g_audioPlaying.store(1);
  return 0;
}
int32_t aap_plat_aplayer_pause(uint32_t) { return 0; }
int32_t aap_plat_aplayer_stop(uint32_t) {
  g_audioPlaying.store(0);
  return 0;
}
int32_t aap_plat_aplayer_deinit(uint32_t* h) {
  *h = 0;
  return 0;
}
}

namespace {

using fakephone::Bytes;
using fakephone::FakePhone;

using fakephone::bench::fail;
using fakephone::bench::say;

// Reports unrecoverable errors and leaves the other controller callbacks to QuietController.
class Controller : public fakephone::QuietController {
 public:
  void unrecoverableErrorCallback(proj::MessageStatus err) override {
    say("headunit", "unrecoverable error %d", err);
  }
};

// Prints the video adapter's callbacks and keeps no state; the video result is judged by
// acknowledgements and rendered pictures instead.
class VideoSession : public CcIfaceVideoSinkCb {
  void cc_video_setup_error_cb() override { say("session", "video setup refused"); }
  void cc_video_setup_cb() override { say("session", "video set up"); }
  void cc_video_playback_start_cb(int s) override { say("session", "video started, session %d", s); }
  void cc_video_playback_stop_cb(int s) override { say("session", "video stopped, session %d", s); }
  void cc_source_video_config_cb(AAP_VideoResType r) override {
    say("session", "video configuration: resolution %u", r);
  }
  void cc_video_focus_req_cb(AAP_StreamRequest, int) override {}
  void cc_videoplayer_status_cb(uint32_t, uint32_t, void*, void*) override {}
};

class AudioSession : public CcIfaceAudioSinkCb {
 public:
  void cc_audio_setup_cb(AAP_AudioCodecType c, AAP_StreamType) override {
    say("session", "media audio set up, codec %u", c);
  }
  // State 1 is printed as started and other values as stopped. main() waits for the value 2 to
  // know that the stop has arrived.
  void cc_audio_state_cb(AAP_StreamType, uint32_t state) override {
    say("session", "media audio %s by the phone", state == 1 ? "started" : "stopped");
    // The parameter hides the member of the same name, hence the explicit this.
    this->state.store((int)state);
  }
  void cc_audioplayer_status_cb(uint32_t, uint32_t, void*, void*, AAP_StreamType) override {}
  // Atomic because main() spins on it while the callback may store it from another thread.
  std::atomic<int> state{0};
};

// Returns the next message on one channel and drops those on others, so the services have to be
// exercised one after another. It gives up when nothing arrives for 5 s or after 200 messages. The
// last line needs no return value because fail() does not come back.
FakePhone::Received nextOn(FakePhone& phone, uint8_t channel, const char* step) {
  FakePhone::Received r;
  for (int i = 0; i < 200; i++) {
    if (!phone.receive(&r, 5000)) fail(step);
    if (r.channel == channel) return r;
  }
  fail(step);
}

// Requires the very next message on the channel to have this type and to parse. It does not skip
// other types, so the calls must mirror the exact order of the head unit's replies.
template <typename M>
M expectMsg(FakePhone& phone, uint8_t channel, int type, const char* step) {
  FakePhone::Received r = nextOn(phone, channel, step);
  M m;
  if (fakephone::messageType(r.message) != type || !fakephone::parseBody(r.message, &m)) fail(step);
  return m;
}

// Opens a channel and insists on a response (type 8) with status 0, so the callers can send on it
// straight away.
void openChannel(FakePhone& phone, uint8_t ch, int service) {
  if (!phone.sendMessage(ch, fakephone::channelOpenRequest(0, service), true, true))
    fail("channel open");
  auto open = expectMsg<projproto::ChannelOpenResponse>(phone, ch, 8, "channel open response");
  if (open.status() != 0) fail("channel open refused");
}

template <typename M>
void sendMsg(FakePhone& phone, uint8_t ch, int type, const M& m) {
  if (!phone.sendMessage(ch, fakephone::message(type, m), true)) fail("send");
}

// Builds a media message: a two-byte type, high byte first, then an eight-byte timestamp unless
// stamp is false, then the body. Type 0 with timestamp 5 gives nine zero bytes and a 5 before the
// data.
Bytes media(uint16_t type, uint64_t ts, const std::vector<uint8_t>& body, bool stamp = true) {
  Bytes m{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  // The shift runs from 56 down to 0, which puts the most significant byte first.
  if (stamp)
    for (int i = 0; i < 8; i++) m.push_back(static_cast<uint8_t>(ts >> (56 - 8 * i)));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projsinks-demo\n"
      "A scripted phone over TCP loopback drives the media adapters in the root\n"
      "HU_ROOT: video decoded and acknowledged, media audio, the microphone. Each\n"
      "step is printed; status 0 when all passed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("projsinks-demo");
  hu::log_set_stderr(false);
  char dir[] = "/tmp/projsinks-demo-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("temporary directory");
  hu::test::ClipParams cp;
  cp.width = 800;
  cp.height = 480;
  // Two colours with 30 frames each ask for 60 pictures, one second of video at 60 per second.
  cp.colours = {0x3366CC, 0xCC6633};
  cp.framesPerColour = 30;
  // The clip comes back as bytes in memory, so the directory can be removed right afterwards.
  auto clipBytes = hu::test::make_h264_clip(dir, cp);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  auto units = hu::test::split_access_units(clipBytes);
  // The first unit is sent as the codec configuration and the rest as frames, so at least two are
  // needed.
  if (units.size() < 2) fail("clip (ffmpeg)");

  fakephone::TestPki pki;
  proj::shared_ptr<proj::ProjReceiver> rx = fakephone::bench::benchReceiver(pki);
  rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new Controller));

  const uint32_t window = android::hu_window_create("projection");
  VideoSession videoSession;
  AudioSession audioSession;
  AAP_CcVSResolution res[1] = {{1, 0, 0, 160, 160}};
  AAP_ARThreadConfig thread{};
  AAP_CcVSInitParams vp{60, 1, res, 1, 800, 480, 0, 0, window, 0, &thread};
  // The adapters are plain pointers because their teardown has a fixed place, after the receiver's
  // shutdown at the end of main().
  auto* video = new CCVideoSink(rx, &videoSession, nullptr, 1, false);
  if (video->cc_videosink_init(&vp) != 0) fail("video sink init");
  // The window number is widened to 64 bits because the call takes a pointer and a size.
  uint64_t info = window;
  video->cc_videosink_update_playerinfo(&info, sizeof info);
  AAP_ASThreadConfig threads{};
  auto* audio = new CCAudioSink(rx, &audioSession, AAP_AUDIO_STREAM_MEDIA, nullptr, 4);
  if (audio->cc_audiosink_init(PCM_48KHZ_2, 16, "media", &threads) != 0) fail("audio sink init");
  auto* mic = new CCAudioSource(rx, 3, 1);
  if (mic->init(PCM_16KHZ_1, 16, "microphone", &thread) != 0) fail("microphone init");
  say("headunit", "video, media audio and microphone adapters registered");

  // Gives both ends of one connection: the phone object takes over one, the head unit's transport
  // gets the other's descriptor.
  fakephone::bench::LoopbackLink link = fakephone::bench::loopbackLink();
  const int huFd = link.headUnitFd;
  FakePhone phone(std::move(link.phoneEnd), pki.rootCertPem(), pki.phone());
  // Wrong counts set this and let the run go on to its teardown, whereas a failed step ends in
  // fail() at once.
  int status = 0;
  {
    // Lives in its own block so that it is destroyed before the receiver is shut down and the
    // adapters are deleted.
    fakephone::SocketTransport transport(rx, huFd);
    // The transport's threads must be running before connect(), because this thread plays the
    // phone and blocks there until the head unit answers.
    if (!transport.start()) fail("transport threads");
    rx->start();
    if (phone.connect(5000) != 0) fail("version and TLS");
    say("phone", "link up over TCP with TLS");

    // Video: set up, start, the clip's frames at 60 per second.
    const uint8_t vch = 1;
    openChannel(phone, vch, 1);
    projproto::Setup setup;
    setup.set_type(3);
    sendMsg(phone, vch, 0x8000, setup);
    auto config = expectMsg<projproto::Config>(phone, vch, 0x8003, "video config");
    say("phone", "video Config: status %d, max_unacked %u", config.status(), config.max_unacked());
    projproto::Start start;
    start.set_session_id(1);
    start.set_configuration_index(0);
    sendMsg(phone, vch, 0x8001, start);
    // The configuration goes out as type 1 without a timestamp. Its acknowledgement is taken
    // separately so that it does not count towards the frames.
    phone.sendMessage(vch, media(1, 0, units[0].bytes, false), true);
    expectMsg<projproto::Ack>(phone, vch, 0x8004, "codec configuration acknowledgement");
    uint32_t acked = 0;
    size_t sent = 0;
    for (size_t i = 1; i < units.size(); i++) {
      // The index serves as the timestamp, so the values simply rise from 1.
      phone.sendMessage(vch, media(0, i, units[i].bytes), true);
      sent++;
      // Keeps to the window of four.
      while (sent - acked >= config.max_unacked())
        acked += expectMsg<projproto::Ack>(phone, vch, 0x8004, "frame acknowledgement").ack();
    }
    while (acked < sent) acked += expectMsg<projproto::Ack>(phone, vch, 0x8004, "frame acknowledgement").ack();
    auto win = android::hu_window_lookup(window);
    // An acknowledgement does not prove that the picture is on the window yet, so this waits up to
    // 20 s for the rendering to catch up before the count is compared.
    win->waitForPictures(sent, 20000);
    say("phone", "video: %zu frames sent, %u acknowledged", sent, acked);
    say("headunit", "video: %llu pictures rendered on the window",
        (unsigned long long)win->pictureCount());
    // Neither number includes the configuration unit, so both must equal the number of units less
    // one.
    if (win->pictureCount() != sent || acked != sent) status = 1;
    sendMsg(phone, vch, 0x8002, projproto::Stop());

    // Media audio: frames wait for the application, then play.
    const uint8_t ach = 2;
    openChannel(phone, ach, 4);
    setup.set_type(1);
    sendMsg(phone, ach, 0x8000, setup);
    expectMsg<projproto::Config>(phone, ach, 0x8003, "audio config");
    // The message is reused from the video step, so the configuration index stays 0.
    start.set_session_id(2);
    sendMsg(phone, ach, 0x8001, start);
    // 3840 bytes are 20 ms of sound: 48000 samples * 2 channels * 2 bytes = 192000 bytes per
    // second.
    std::vector<uint8_t> pcm(3840, 0x11);
    // Six frames go out before the application has said it is ready, to show that they are held
    // back.
    for (int i = 0; i < 6; i++) phone.sendMessage(ach, media(0, i, pcm), true);
    uint32_t audioAcked = 0;
    while (audioAcked < 2) audioAcked += expectMsg<projproto::Ack>(phone, ach, 0x8004, "audio ack").ack();
    say("phone", "media audio: 6 frames sent before the application was ready, %u acknowledged",
        audioAcked);
    say("headunit", "media audio: %llu frames played so far",
        (unsigned long long)g_audioFrames.load());
    audio->cc_audiosink_start_noti(1);
    say("session", "application ready for media audio");
    // Sends the remaining 44 frames without waiting in between and collects the acknowledgements
    // afterwards, up to the total of 50.
    for (int i = 6; i < 50; i++) phone.sendMessage(ach, media(0, i, pcm), true);
    while (audioAcked < 50) audioAcked += expectMsg<projproto::Ack>(phone, ach, 0x8004, "audio ack").ack();
    // The loop after this spins until the stop callback has stored 2, so the frame count is read
    // after the stop.
    sendMsg(phone, ach, 0x8002, projproto::Stop());
    while (audioSession.state.load() != 2) sched_yield();
    say("headunit", "media audio: %llu frames played, all 50 acknowledged",
        (unsigned long long)g_audioFrames.load());
    // The expected count is two below the 50 sent, the same number the phone saw acknowledged
    // before the application was ready.
    if (g_audioFrames.load() != 48) status = 1;

    // Microphone: open with a window of 8, acknowledge as buffers arrive.
    const uint8_t mch = 3;
    openChannel(phone, mch, 3);
    projproto::MicrophoneRequest req;
    req.set_open(true);
    // The head unit may have eight buffers unacknowledged. The loop below acknowledges them one by
    // one, so the window keeps opening.
    req.set_max_unacked(8);
    sendMsg(phone, mch, 0x8005, req);
    auto resp = expectMsg<projproto::MicrophoneResponse>(phone, mch, 0x8006, "microphone response");
    say("phone", "microphone open: status %d, session %d", resp.status(), resp.session_id());
    int buffers = 0;
    size_t bytes = 0;
    while (buffers < 32) {
      FakePhone::Received r = nextOn(phone, mch, "microphone data");
      // Only type 0 carries sound; other messages on this channel are passed over without being
      // counted.
      if (fakephone::messageType(r.message) != 0) continue;
      buffers++;
      // The 10 bytes taken off are the two-byte type and the eight-byte timestamp, the same layout
      // media() builds.
      bytes += r.message.size() - 10;
      projproto::Ack a;
      a.set_session_id(0);
      a.set_ack(1);
      sendMsg(phone, mch, 0x8004, a);
    }
    req.set_open(false);
    sendMsg(phone, mch, 0x8005, req);
    // Buffers already on their way come first.
    for (;;) {
      // nextOn() is used here because expectMsg() would fail on a sound buffer that arrives ahead
      // of the response. These late buffers are not added to the totals.
      FakePhone::Received r = nextOn(phone, mch, "microphone close response");
      if (fakephone::messageType(r.message) == 0x8006) break;
    }
    // 16000 samples of two bytes make 32000 bytes per second, the divisor used here.
    say("phone", "microphone: %d buffers, %zu bytes (%.1f s of 16 kHz mono) received; closed",
        buffers, bytes, (double)bytes / 32000.0);

    // Closing the phone's end is what should make the transport stop. The poll gives it about 3 s,
    // 300 * 10 ms, before the block ends.
    phone.link().close();
    for (int i = 0; i < 300 && !transport.isStopRequested(); i++) hu_msleep(10);
  }
  // The receiver is shut down before the adapters registered with it are destroyed, so it does not
  // call into deleted objects. The window goes last because the video adapter was given its number
  // to draw on.
  rx->shutdown();
  video->cc_videosink_destroy();
  delete video;
  audio->cc_audiosink_destroy();
  delete audio;
  delete mic;
  android::hu_window_destroy(window);
  say("headunit", status == 0 ? "all steps passed" : "some counts were wrong");
  return status;
}
