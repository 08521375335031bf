// Sending side: camera frames through the encoder to the application's
// callback, and the run-time controls reaching the encoder's OMX node.
#include "vcall_fixture.h"

#include <vcallif/VideoCall.h>

#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/forkserver.h>
#include <hu/pathroot.h>
#include <hu/storagefault.h>
#include <media/stagefright/MediaDefs.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

using namespace android;
using vcalltest::waitFor;

namespace {

// The callback runs on the record's sender thread while the test reads from its own, so m guards
// all three containers. The tests declare the collector before the record. Locals end in reverse
// order, so the record stops its thread before the object that thread calls goes away.
struct Collector : EncodedFrameCallBack {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  std::set<std::string> threads;
  std::set<int64_t> reserved;
  void onEncodedFrame(const uint8_t* data, int length, int64_t r) override {
    // Linux thread names hold at most 15 characters and the ending zero, so 16 bytes are enough.
    // If the lookup fails, the zeroed buffer gives an empty name, which no test expects.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> l(m);
    // The bytes are copied here, so a kept frame does not depend on the encoder's buffer after the
    // callback has returned.
    frames.emplace_back(data, data + length);
    // Sets keep each distinct value once. Comparing them later with a one-element set therefore
    // checks all the callbacks together: a single call from another thread, or with another third
    // argument, would leave a second element.
    threads.insert(name);
    reserved.insert(r);
    cv.notify_all();
  }
  // n counts all frames since the collector was made, not new ones. To wait for further frames a
  // caller adds to count(), as in have + 5. The answer is false when the time runs out first;
  // frames already there end the wait at once.
  bool waitFrames(size_t n, int ms = 30000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return frames.size();
  }
  // Returns a copy made under the lock, so a test can walk the frames while the sender is still
  // appending new ones.
  std::vector<std::vector<uint8_t>> all() {
    std::lock_guard<std::mutex> l(m);
    return frames;
  }
};

// A property that is not set reads as an empty string, so it matches neither "0" nor "1". The
// tests that expect "0" after a stop thus need the value to have really been written.
std::string prop(const char* key) {
  char v[PROPERTY_VALUE_MAX];
  property_get(key, v, "");
  return v;
}

// The configuration records the encoder's node was given for an index.
std::vector<hu::omx::Call> callsFor(uint32_t index) {
  std::vector<hu::omx::Call> out;
  // The matching records keep the order in which calls() lists them, so the tests can compare the
  // first and second entries with the first and second change they asked for.
  for (auto& c : hu::omx::calls())
    if (c.index == index) out.push_back(c);
  return out;
}

// Reads four bytes at a byte offset in the machine's own order; memcpy does so without asking for
// alignment. A record that is too short gives 0, so the expected values in the tests are all
// non-zero. For a record of 20 bytes the last valid offset is 16.
uint32_t word(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v = 0;
  if (d.size() >= at + 4) memcpy(&v, d.data() + at, 4);
  return v;
}

std::string ffprobe(const std::string& file) {
  // The csv form without a section name prints one line such as h264,640,480. Error output is
  // joined to it, so a failed probe shows its message in the comparison. The path stands between
  // single quotes and must contain none itself.
  std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                    file + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Decodes a recorded stream with libavcodec, one callback frame per packet;
// every picture as planar YUV 4:2:0 of w x h (an empty one for another
// layout or size).
std::vector<std::vector<uint8_t>> decodeAll(AVCodecID id, const std::vector<std::vector<uint8_t>>& units, int w,
                                            int h) {
  std::vector<std::vector<uint8_t>> pictures;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  // Without a decoder for the id ctx stays null and the open is skipped; avcodec_free_context
  // accepts a pointer to null. The empty result then fails the caller's check of the picture
  // count.
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return pictures;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  // One packet may give no picture or several, so this takes pictures until the decoder reports
  // that it needs more input or has reached its end. It is used after each packet and again after
  // the flush.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, f) == 0) {
      std::vector<uint8_t> pic;
      if (f->format == AV_PIX_FMT_YUV420P && f->width == w && f->height == h) {
        for (int p = 0; p < 3; p++) {
          // Planes 1 and 2 have half the width and height. For 320x240 that is 76800 bytes of luma
          // and twice 160x120 = 19200 of chroma, 115200 in all.
          const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
          for (int r = 0; r < ph; r++) {
            // A decoder's rows may be padded, with linesize larger than the picture's width.
            // Copying row by row drops the padding, so the result compares byte for byte with a
            // tightly packed picture.
            const uint8_t* row = f->data[p] + static_cast<ptrdiff_t>(r) * f->linesize[p];
            pic.insert(pic.end(), row, row + pw);
          }
        }
      }
      // A picture of another layout or size is pushed as an empty one, so the count and the
      // positions still match the decoder's output and the size check names the picture that is
      // wrong.
      pictures.push_back(std::move(pic));
      av_frame_unref(f);
    }
  };
  for (auto& u : units) {
    pkt->data = const_cast<uint8_t*>(u.data());
    pkt->size = static_cast<int>(u.size());
    avcodec_send_packet(ctx, pkt);
    drain();
  }
  // A null packet tells the decoder that the stream has ended, and it then hands out the pictures
  // it was holding back. Without this the last ones could be missing from the count.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

// The fixture's members outlive the locals of a test body, so a record declared in a test is
// destroyed while the environment and the surface still exist.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::camsim::Config c;
    // The tests lean on these three rates: 15 is the usual recording rate, 30 the faster one asked
    // for at run time, and 1 the rate the camera takes while a still picture replaces its frames.
    c.frameRates = "1,15,30";
    hu::camsim::configure(c);
  }
  vcalltest::Env env_;
  sp<IGraphicBufferProducer> surface_ = new IGraphicBufferProducer("camera");
};

TEST_F(RecordTest, CameraFramesReachTheCallbackAsH264AndControlsReachTheNode) {
  Collector cb;
  RecordMain rec(&cb);
  ASSERT_EQ(0, rec.set_Surface(surface_));
  ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 640, 480, 512, 15, 1, 1, String16("com.test.vcall")));
  EXPECT_EQ("1", prop("qvr.all.camera.no.display"));
  EXPECT_EQ("1", prop("qvr.all.output.support.camera"));
  // The configured bit rate went to the node as a constant rate.
  auto params = callsFor(static_cast<uint32_t>(OMX_IndexParamVideoBitrate));
  ASSERT_EQ(1u, params.size());
  // The OMX bit rate parameter is five 32-bit words: size, version, port, control mode and target
  // rate. That makes 20 bytes, with the last three at offsets 8, 12 and 16.
  EXPECT_EQ(20u, params[0].data.size());
  EXPECT_EQ(1u, word(params[0].data, 8));        // output port
  EXPECT_EQ(2u, word(params[0].data, 12));       // constant
  EXPECT_EQ(524288u, word(params[0].data, 16));  // 512 x 1024

  ASSERT_EQ(0, rec.start_record());
  ASSERT_TRUE(cb.waitFrames(15));

  EXPECT_EQ(0, rec.set_bitrate(256));
  auto rates = callsFor(static_cast<uint32_t>(OMX_IndexConfigVideoBitrate));
  ASSERT_EQ(1u, rates.size());
  EXPECT_EQ(0, rates[0].result);
  // The run-time bit rate record has no control mode, so the rate follows the port directly at
  // offset 12. The value is 256 x 1024.
  EXPECT_EQ(262144u, word(rates[0].data, 12));
  EXPECT_EQ(262144u, hu::qvrcodec::stats().bitrate);

  // The camera's applied rate is handed to the encoder when it changes.
  EXPECT_EQ(30, rec.set_framerate(30));
  // set_framerate answers the rate the camera applied, not the one requested: asking for 20 gives
  // 15. Going 15, 30, 15, 15 changes the applied rate twice, hence the two records expected below.
  EXPECT_EQ(15, rec.set_framerate(15));
  EXPECT_EQ(15, rec.set_framerate(20));  // applied 15 again: nothing new for the encoder
  auto fps = callsFor(static_cast<uint32_t>(OMX_IndexConfigVideoFramerate));
  ASSERT_EQ(2u, fps.size());
  // OMX carries the frame rate as a 16.16 fixed-point number: 30 x 65536 = 1966080 and 15 x 65536
  // = 983040.
  EXPECT_EQ(1966080u, word(fps[0].data, 12));
  EXPECT_EQ(983040u, word(fps[1].data, 12));
  EXPECT_EQ(15, hu::camsim::stats().lastRate);

  // Five frames beyond those already counted show that the stream keeps flowing after the rate
  // changes.
  size_t have = cb.count();
  ASSERT_TRUE(cb.waitFrames(have + 5));
  ASSERT_EQ(0, rec.stop_record());
  EXPECT_TRUE(rec.started() == false);

  auto frames = cb.all();
  // The sets are read without the lock here, which needs the stop above: no callback runs any more
  // once the sender has ended.
  EXPECT_EQ((std::set<std::string>{"RTPSender"}), cb.threads);
  EXPECT_EQ((std::set<int64_t>{0}), cb.reserved);
  std::string file = env_.root.dir() + "/rec.h264";
  {
    std::ofstream out(file, std::ios::binary);
    // The callback buffers are written back to back with nothing between them. That this probes as
    // H.264 of the right size shows that they carry their own start codes and the stream's
    // parameter sets.
    for (auto& f : frames) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
  EXPECT_EQ("h264,640,480", ffprobe(file));

  // Stop disconnected the camera and reset both properties.
  auto st = hu::camsim::stats();
  EXPECT_EQ(1, st.disconnects);
  EXPECT_FALSE(st.recording);
  EXPECT_EQ(0, st.outstanding) << st.delivered << " delivered, " << st.released << " released, " << st.dropped
                               << " dropped";
  EXPECT_EQ("0", prop("qvr.all.camera.no.display"));
  EXPECT_EQ("0", prop("qvr.all.output.support.camera"));
}

// The camera's flags others read, when the store cannot take them at once
// (a folder stands where their values go), are written once it can, the
// stop's over the configuration's.
TEST_F(RecordTest, CameraFlagsTheStoreCannotTakeAreWrittenOnceItCan) {
  const char* flags[] = {"qvr.all.camera.no.display", "qvr.all.output.support.camera"};
  // The folder that holds the values has to exist before something can be placed where a value
  // goes.
  ASSERT_EQ(0, hu_mkdirs("/dev/__properties__", 0755));
  for (const char* f : flags) ASSERT_TRUE(hu::test::block_property(f));
  Collector cb;
  RecordMain rec(&cb);
  ASSERT_EQ(0, rec.set_Surface(surface_));
  // Configuring succeeds although neither flag can be stored, so a blocked store does not keep a
  // call from being made. The values arrive later, which is why the check below polls instead of
  // reading once.
  ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 640, 480, 512, 15, 1, 1, String16("com.test.vcall")));
  for (const char* f : flags) hu::test::unblock_property(f);
  for (const char* f : flags)
    EXPECT_TRUE(hu::test::eventually_true([&] { return prop(f) == "1"; }, 20000)) << f;
  for (const char* f : flags) ASSERT_TRUE(hu::test::block_property(f));
  ASSERT_EQ(0, rec.start_record());
  ASSERT_EQ(0, rec.stop_record());
  for (const char* f : flags) hu::test::unblock_property(f);
  // Settling waits for the pending writes to finish, so a single read is enough afterwards.
  // Reading "0" then shows that the stop's value was written last and that no late "1" came over
  // it.
  EXPECT_EQ(0, hu_property_states_settle(20000));
  for (const char* f : flags) EXPECT_EQ("0", prop(f)) << f;
}

TEST_F(RecordTest, IntraRequestGivesAnIdrNextAndZeroWhenRefused) {
  Collector cb;
  RecordMain rec(&cb);
  ASSERT_EQ(0, rec.set_Surface(surface_));
  // A long key-frame interval: the only IDR after the first is the requested one.
  ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 100, 0, String16("t")));
  ASSERT_EQ(0, rec.start_record());
  ASSERT_TRUE(cb.waitFrames(4));
  auto before = cb.all();
  // Frame 0 is left out because a stream opens with an IDR. NAL type 5 is the slice of an IDR
  // picture in H.264.
  for (size_t i = 1; i < before.size(); i++) {
    auto t = vcalltest::nalTypes(before[i]);
    EXPECT_EQ(std::find(t.begin(), t.end(), 5), t.end()) << "frame " << i;
  }
  size_t k = cb.count();
  ASSERT_EQ(0, rec.request_intraFrame());
  ASSERT_TRUE(cb.waitFrames(k + 3));
  auto after = cb.all();
  int idr = -1;
  // The search starts at k, the number of frames delivered before the request, so the opening IDR
  // cannot be taken for the requested one. With k = 4 the IDR has to be frame 4 or 5.
  for (size_t i = k; i < after.size() && idr < 0; i++) {
    auto t = vcalltest::nalTypes(after[i]);
    if (std::find(t.begin(), t.end(), 5) != t.end()) idr = static_cast<int>(i);
  }
  ASSERT_GE(idr, 0);
  EXPECT_LE(idr, static_cast<int>(k) + 1);  // at most one frame was already being encoded

  hu::qvrcodec::Knobs kn;
  kn.refuseConfigIndex = static_cast<uint32_t>(OMX_IndexConfigVideoIntraVOPRefresh);
  hu::qvrcodec::setKnobs(kn);
  hu::LogCapture log;
  // A refusal by the node still answers 0, from the record and from the encoder alike, and shows
  // just in the log. set_bitrate differs: its refusal answers -1.
  EXPECT_EQ(0, rec.request_intraFrame());
  EXPECT_EQ(0, rec.encoder()->request_intraFrame());
  EXPECT_TRUE(log.contains("request_intraFrame ret: "));
  rec.stop_record();
}

TEST_F(RecordTest, SilentCameraEndsTheSenderLoopAfterThreeSecondsWhileRecordStaysStarted) {
  hu::camsim::Config c;
  c.silent = true;
  hu::camsim::configure(c);
  // The clock is put in place before the record starts, so that the camera wait is measured in
  // virtual time and three seconds pass without real waiting.
  hu::VirtualClock clock;
  Collector cb;
  RecordMain rec(&cb);
  ASSERT_EQ(0, rec.set_Surface(surface_));
  ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
  hu::LogCapture log;
  ASSERT_EQ(0, rec.start_record());
  // Time may be moved once the source is asleep. Advancing earlier would shift the starting point
  // of its wait, and the limit would no longer fall at exactly 2999 + 1 ms.
  ASSERT_TRUE(clock.wait_sleepers(1));  // the camera source waits for a frame
  clock.advance_ms(2999);
  EXPECT_TRUE(rec.senderRunning());
  clock.advance_ms(1);
  ASSERT_TRUE(waitFor([&] { return !rec.senderRunning(); }));
  EXPECT_TRUE(rec.signalledEOS());
  EXPECT_TRUE(rec.started());
  EXPECT_TRUE(log.contains("Timed out :: There is no frame from camera for 3 seconds."));
  EXPECT_TRUE(log.contains("Read_Result: 0xfffffc14"));
  EXPECT_EQ(0u, cb.count());
  // The end of the sender loop does not release the camera. The record still counts as started,
  // and it is this stop that leads to the one disconnect checked next.
  EXPECT_EQ(0, rec.stop_record());
  EXPECT_EQ(1, hu::camsim::stats().disconnects);
}

TEST_F(RecordTest, StateAndConfigurationErrors) {
  // The capture begins before the record is made because the constructor itself logs the warning
  // about a missing callback.
  hu::LogCapture log;
  {
    RecordMain rec(nullptr);
    EXPECT_TRUE(log.contains("Caution!! fCb_EncodeDone is NULL"));
    // Two answers recur in these tests. -22 refuses a call that does not fit the object's state,
    // such as a start without a configuration or a second start; -61 reports that something needed
    // is missing or could not be made or started.
    EXPECT_EQ(-22, rec.start_record());
    EXPECT_TRUE(log.contains("configure_record() has to be called."));
    EXPECT_EQ(-61, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
    EXPECT_TRUE(log.contains("Not ready to start operation. please check CameraSurface"));
    EXPECT_EQ(-61, rec.set_Surface(nullptr));
    EXPECT_TRUE(log.contains("Surface pointer is NULL. please check it."));
    // Forwarding outside the started state.
    uint8_t buf[320 * 240 * 3 / 2], w, h;
    EXPECT_EQ(-1, rec.request_intraFrame());
    EXPECT_EQ(-1, rec.set_bitrate(100));
    EXPECT_EQ(-1, rec.get_YUV420p_Frame(buf, sizeof buf, &w, &h));
    EXPECT_EQ(-1, rec.replace_YUV420p_Frame(buf, sizeof buf, true));
    EXPECT_TRUE(log.contains(" Record was not started."));

    // An unknown codec fails before any OMX call.
    ASSERT_EQ(0, rec.set_Surface(surface_));
    // The call list is emptied first, so finding it empty after the failed configuration speaks
    // about that configuration alone.
    hu::omx::clearCalls();
    EXPECT_EQ(-61, rec.configure_record(3, 320, 240, 256, 15, 1, 0, String16("t")));
    EXPECT_TRUE(log.contains("Unknown codec (3)"));
    EXPECT_TRUE(log.contains("Can't create Encoder."));
    EXPECT_TRUE(hu::omx::calls().empty());
    EXPECT_EQ(0, hu::qvrcodec::stats().encodersCreated);
    // A later configuration works, and a second start is refused.
    ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
    ASSERT_EQ(0, rec.start_record());
    EXPECT_EQ(-22, rec.start_record());
    EXPECT_TRUE(log.contains("Record already was started."));
    EXPECT_EQ(0, rec.stop_record());
    // The camera was disconnected: a new start needs a new configuration.
    EXPECT_EQ(-22, rec.start_record());
  }
  {
    // No camera at all, and cameras that all fail to connect.
    hu::camsim::Config c;
    c.cameras = 0;
    hu::camsim::configure(c);
    RecordMain rec(nullptr);
    ASSERT_EQ(0, rec.set_Surface(surface_));
    EXPECT_EQ(-61, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
    EXPECT_TRUE(log.contains("There is no Camera that can use"));
    c.cameras = 2;
    // Both cameras refuse in turn, so the record tries number 0, then number 1, and gives up. With
    // one failure left to give, as further below, it stays with number 1. The surface set once
    // serves all these attempts.
    c.failConnects = 2;
    hu::camsim::configure(c);
    EXPECT_EQ(-61, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
    EXPECT_TRUE(log.contains("0'th Camera is fail to connect"));
    EXPECT_TRUE(log.contains("1'th Camera is fail to connect"));
    EXPECT_TRUE(log.contains("All(2) Camera are failed to connect."));
    // The first camera failing, the second connects.
    c.failConnects = 1;
    hu::camsim::configure(c);
    EXPECT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
    EXPECT_TRUE(log.contains("1'th Camera is connected"));
  }
}

TEST_F(RecordTest, FailedOmxConnectionRefusesConfiguration) {
  // The error must be set before the two objects are made, since their constructors already
  // connect to the OMX service and log the failure.
  hu::omx::setConnectError(-32);
  hu::LogCapture log;
  RecordMain rec(nullptr);
  PlaybackMain play;
  EXPECT_TRUE(log.contains("OMX service connection failed (-32 DEAD_OBJECT): record"));
  EXPECT_TRUE(log.contains("OMX service connection failed (-32 DEAD_OBJECT): playback"));
  ASSERT_EQ(0, rec.set_Surface(surface_));
  EXPECT_EQ(-61, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
  // The configuration gives up before touching the camera, so there is nothing to disconnect
  // afterwards.
  EXPECT_EQ(0, hu::camsim::stats().connects);
  ASSERT_EQ(0, play.set_Surface(new IGraphicBufferProducer("video")));
  EXPECT_EQ(-61, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
}

// A source whose format lacks one of the three picture keys.
class BareSource : public MediaSource {
 public:
  // Passing 0 leaves no key out, which the accepted configurations in the test below use. The read
  // answers end of stream at once, so this source serves to test configuration, not encoding.
  explicit BareSource(uint32_t missing) : mFormat(new MetaData) {
    for (uint32_t k : {kKeyStride, kKeySliceHeight, kKeyColorFormat})
      if (k != missing) mFormat->setInt32(k, k == kKeyColorFormat ? 21 : 320);
  }
  status_t start(MetaData*) override { return OK; }
  status_t stop() override { return OK; }
  sp<MetaData> getFormat() override { return mFormat; }
  status_t read(MediaBuffer**, const ReadOptions*) override { return ERROR_END_OF_STREAM; }

 private:
  sp<MetaData> mFormat;
};

TEST_F(RecordTest, EncoderRefusesSourceWithoutPictureLayout) {
  OMXClient client;
  ASSERT_EQ(OK, client.connect());
  for (uint32_t missing : {kKeyStride, kKeySliceHeight, kKeyColorFormat}) {
    SCOPED_TRACE(missing);
    // Each round uses a fresh encoder, so that a refused configuration cannot influence the next
    // one.
    EncoderCtrl enc;
    EXPECT_EQ(-1, enc.configure_encoder(client.interface(), new BareSource(missing), VCALL_CODEC_AVC, 320, 320,
                                        256, 15, 1));
    EXPECT_FALSE(enc.configured());
  }
  EXPECT_EQ(0, hu::qvrcodec::stats().encodersCreated);
  // With all three it is accepted; codecs and their failures.
  EncoderCtrl enc;
  EXPECT_EQ(-1, enc.set_bitrate(1));
  EXPECT_EQ(-1, enc.request_intraFrame());
  EXPECT_EQ(0, enc.configure_encoder(client.interface(), new BareSource(0), VCALL_CODEC_MPEG4, 320, 320, 256, 15, 1));
  // On the encoder itself 0 means success, whereas the record's set_framerate answers the applied
  // rate.
  EXPECT_EQ(0, enc.set_framerate(10));
  EXPECT_EQ(0, enc.stop_encoder());
  hu::qvrcodec::Knobs kn;
  kn.noNodeId = true;
  hu::qvrcodec::setKnobs(kn);
  hu::LogCapture log;
  EXPECT_EQ(-1, enc.configure_encoder(client.interface(), new BareSource(0), VCALL_CODEC_AVC, 320, 320, 256, 15, 1));
  EXPECT_TRUE(log.contains("Failed to get Node ID"));
  // The first fault is cleared before the next is set, so the second failure can come from the
  // creation alone.
  kn.noNodeId = false;
  kn.failCreate = true;
  hu::qvrcodec::setKnobs(kn);
  EXPECT_EQ(-1, enc.configure_encoder(client.interface(), new BareSource(0), VCALL_CODEC_AVC, 320, 320, 256, 15, 1));
  EXPECT_TRUE(log.contains("pEncoderMedia is NULL"));
}

TEST_F(RecordTest, Mpeg4AndH263RecordThroughLibavcodec) {
  struct Case {
    int codec, w, h;
    const char* name;
  } cases[] = {{VCALL_CODEC_MPEG4, 320, 240, "mpeg4"}, {VCALL_CODEC_H263, 352, 288, "h263"}};
  // H.263 knows a fixed set of standard picture sizes, so its case uses 352x288 instead of the
  // 320x240 that MPEG-4 takes.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collector cb;
    RecordMain rec(&cb);
    ASSERT_EQ(0, rec.set_Surface(surface_));
    ASSERT_EQ(0, rec.configure_record(k.codec, k.w, k.h, 384, 15, 1, 0, String16("t")));
    ASSERT_EQ(0, rec.start_record());
    ASSERT_TRUE(cb.waitFrames(5));
    rec.stop_record();
    std::string file = env_.root.dir() + "/rec." + k.name;
    {
      std::ofstream out(file, std::ios::binary);
      for (auto& f : cb.all()) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    EXPECT_EQ(std::string(k.name) + "," + std::to_string(k.w) + "," + std::to_string(k.h), ffprobe(file));
  }
}

}  // namespace

namespace {

TEST_F(RecordTest, DestroyingAStartedRecordOrPlaybackStopsItsThreadFirst) {
  Collector cb;
  {
    RecordMain rec(&cb);
    ASSERT_EQ(0, rec.set_Surface(surface_));
    ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
    ASSERT_EQ(0, rec.start_record());
    ASSERT_TRUE(cb.waitFrames(2));
  }
  // No stop was called: the destructor did that work. The check stands after the block so that the
  // destructor has finished by then, with the camera disconnected and its frames given back.
  EXPECT_EQ(1, hu::camsim::stats().disconnects);
  EXPECT_EQ(0, hu::camsim::stats().outstanding);
  {
    PlaybackMain play;
    ASSERT_EQ(0, play.set_Surface(new IGraphicBufferProducer("video"), 1));
    ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
    ASSERT_EQ(0, play.start_playback());
  }
}

TEST_F(RecordTest, CameraThatCannotRecordFailsTheStart) {
  sp<CameraCtrl> cam = new CameraCtrl;
  // An odd width is no picture the camera can record.
  ASSERT_EQ(0, cam->configure_camera(surface_, 321, 240, 15, 0, String16("t")));
  // Configuring accepts the odd width and the start is where it fails. A stop after the failed
  // start still answers 0.
  EXPECT_EQ(-1, cam->start());
  EXPECT_EQ(0, cam->stop());
}

}  // namespace

namespace {

// A record that cannot be made (no encoder for the size, a camera frame
// format it cannot take) or cannot start (the camera cannot record) says so
// and leaves the camera disconnected and the no-display property reset; the
// same object records once configured anew.
TEST_F(RecordTest, FailedConfigurationOrStartLeavesNothingOn) {
  // configured is the answer expected from configure_record. Where it is 0, the configuration
  // works and the failure is expected from start_record instead.
  struct Case {
    const char* name;
    int codec, w, h;
    const char* format;
    bool cameraCannotRecord;
    int configured;
    const char* line;
  } cases[] = {
      {"H.263 at 640x480", VCALL_CODEC_H263, 640, 480, "yuv420sp", false, -61, "H.263 defines no 640x480 picture"},
      {"H.263 at 320x240", VCALL_CODEC_H263, 320, 240, "yuv420p", false, -61, "Can't create Encoder."},
      {"frame format", VCALL_CODEC_AVC, 320, 240, "rgb565", false, -61, "Can't create Camera."},
      {"camera cannot record", VCALL_CODEC_AVC, 320, 240, "yuv420sp", true, 0, "encoder could not be started"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hu::camsim::Config c;
    c.frameRates = "1,15,30";
    c.frameFormat = k.format;
    hu::camsim::configure(c);
    // The counters start from zero in each case, so one connect and one disconnect are exact
    // numbers and not sums over earlier cases.
    hu::camsim::resetStats();
    hu::qvrcodec::resetStats();
    Collector cb;
    RecordMain rec(&cb);
    ASSERT_EQ(0, rec.set_Surface(surface_));
    hu::LogCapture log;
    ASSERT_EQ(k.configured, rec.configure_record(k.codec, k.w, k.h, 384, 15, 1, 1, String16("t")));
    if (k.configured == 0) {
      EXPECT_EQ("1", prop("qvr.all.camera.no.display"));
      // The fault is armed after the configuration, so that the next allocation, the one that
      // fails, belongs to the start.
      if (k.cameraCannotRecord) ump_sim_fail_next(UMP_SIM_ALLOCATE, 1);
      EXPECT_EQ(-61, rec.start_record());
    }
    EXPECT_TRUE(log.contains(k.line));
    EXPECT_FALSE(rec.started());
    EXPECT_FALSE(rec.senderRunning());
    auto st = hu::camsim::stats();
    // The camera is connected even in the cases where the encoder or the frame format is refused,
    // so each failure has a connection to undo.
    EXPECT_EQ(1, st.connects);
    EXPECT_EQ(1, st.disconnects);
    EXPECT_FALSE(st.recording);
    EXPECT_EQ(0, st.outstanding);
    EXPECT_EQ("0", prop("qvr.all.camera.no.display"));
    EXPECT_FALSE(rec.encoder()->configured());
    // Nothing is left to start; a stop finds nothing to stop.
    EXPECT_EQ(-22, rec.start_record());
    EXPECT_EQ(0, rec.stop_record());
    EXPECT_EQ(1, hu::camsim::stats().disconnects);
    EXPECT_EQ(0u, cb.count());

    c.frameFormat = "yuv420sp";
    hu::camsim::configure(c);
    ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 384, 15, 1, 1, String16("t")));
    ASSERT_EQ(0, rec.start_record());
    EXPECT_TRUE(cb.waitFrames(2));
    EXPECT_EQ(0, rec.stop_record());
    EXPECT_EQ(2, hu::camsim::stats().disconnects);
    EXPECT_EQ("0", prop("qvr.all.camera.no.display"));
  }
}

// A configured record that is never started still lets the camera go on
// stop and on destruction, and a new configuration is refused while one
// runs.
TEST_F(RecordTest, ConfiguredButNotStartedRecordLetsTheCameraGo) {
  {
    RecordMain rec(nullptr);
    ASSERT_EQ(0, rec.set_Surface(surface_));
    ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 1, String16("t")));
    EXPECT_EQ(0, rec.stop_record());
    EXPECT_EQ(1, hu::camsim::stats().disconnects);
    EXPECT_EQ("0", prop("qvr.all.camera.no.display"));
    ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 1, String16("t")));
    EXPECT_EQ("1", prop("qvr.all.camera.no.display"));
  }
  // The second configuration is given up by the destructor, without a stop: one disconnect from
  // the stop above and one from here.
  EXPECT_EQ(2, hu::camsim::stats().disconnects);
  EXPECT_EQ("0", prop("qvr.all.camera.no.display"));

  Collector cb;
  RecordMain rec(&cb);
  ASSERT_EQ(0, rec.set_Surface(surface_));
  ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
  ASSERT_EQ(0, rec.start_record());
  hu::LogCapture log;
  const int encoders = hu::qvrcodec::stats().encodersCreated;
  // 176x144 is a valid H.263 size, so the refusal comes from the running record and not from the
  // picture. The unchanged encoder count shows that it is refused before a new encoder is made.
  EXPECT_EQ(-22, rec.configure_record(VCALL_CODEC_H263, 176, 144, 256, 15, 1, 0, String16("t")));
  EXPECT_TRUE(log.contains("Record already was started."));
  EXPECT_EQ(encoders, hu::qvrcodec::stats().encodersCreated);
  ASSERT_TRUE(cb.waitFrames(2));
  EXPECT_EQ(0, rec.stop_record());
  EXPECT_EQ(3, hu::camsim::stats().disconnects);
  EXPECT_FALSE(hu::camsim::stats().recording);
}

// While recording, a capture or a replacement with a missing buffer or a
// length that is not the frame's answers -1 and does nothing; 0 means the
// copy or the replacement happened. A refused bit rate is -1 too.
TEST_F(RecordTest, ForwardedCallsAnswerWhatTheCameraAndEncoderAnswered) {
  Collector cb;
  RecordMain rec(&cb);
  ASSERT_EQ(0, rec.set_Surface(surface_));
  ASSERT_EQ(0, rec.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 0, String16("t")));
  ASSERT_EQ(0, rec.start_record());
  ASSERT_TRUE(cb.waitFrames(1));
  const int len = 320 * 240 * 3 / 2, luma = 320 * 240;
  // The 64 bytes beyond a frame serve two checks: the length len + 64 is wrong but still lies
  // inside the buffer, and a copy that runs past the frame would change the 0xEE pattern there.
  std::vector<uint8_t> buf(len + 64, 0xEE);
  uint8_t w = 1, h = 1;
  hu::LogCapture log;
  for (int n : {len - 1, len + 64, 0, -len}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(-1, rec.get_YUV420p_Frame(buf.data(), n, &w, &h));
    EXPECT_EQ(-1, rec.replace_YUV420p_Frame(buf.data(), n, true));
  }
  EXPECT_EQ(-1, rec.get_YUV420p_Frame(nullptr, len, &w, &h));
  EXPECT_EQ(-1, rec.replace_YUV420p_Frame(nullptr, len, true));
  EXPECT_TRUE(log.contains("get_YUV420p_Frame :: Frame length is different from original camera-frame."));
  EXPECT_TRUE(log.contains("replace_YUVframe :: Frame length is different from original camera-frame."));
  EXPECT_EQ(std::vector<uint8_t>(buf.size(), 0xEE), buf);
  EXPECT_EQ(1, w);
  // No replacement was turned on: the camera keeps its rate and its picture.
  EXPECT_EQ(15, hu::camsim::stats().lastRate);
  EXPECT_FALSE(log.contains("Framerate is changed into"));
  ASSERT_EQ(0, rec.get_YUV420p_Frame(buf.data(), len, &w, &h));
  EXPECT_EQ(64, w);   // 320 & 0xff
  EXPECT_EQ(240, h);
  std::vector<uint8_t> ref(len);
  bool camera = false;
  // Which frame the capture caught is not known, so its luma is compared with each camera picture
  // up to the number delivered. It must be an exact match: the capture is taken before any lossy
  // encoding.
  for (int n = 0; n <= hu::camsim::stats().delivered && !camera; n++) {
    hu::camsim::picture(n, 320, 240, ref.data());
    camera = memcmp(ref.data(), buf.data(), luma) == 0;
  }
  EXPECT_TRUE(camera) << "the capture is no camera picture";
  EXPECT_EQ(std::vector<uint8_t>(64, 0xEE), std::vector<uint8_t>(buf.begin() + len, buf.end()));

  std::vector<uint8_t> still(len, 0x40);
  ASSERT_EQ(0, rec.replace_YUV420p_Frame(still.data(), len, true));
  EXPECT_EQ(1, hu::camsim::stats().lastRate);
  ASSERT_EQ(0, rec.replace_YUV420p_Frame(still.data(), len, false));
  EXPECT_EQ(15, hu::camsim::stats().lastRate);

  hu::qvrcodec::Knobs kn;
  kn.refuseConfigIndex = static_cast<uint32_t>(OMX_IndexConfigVideoBitrate);
  hu::qvrcodec::setKnobs(kn);
  const uint32_t before = hu::qvrcodec::stats().bitrate;
  EXPECT_EQ(-1, rec.set_bitrate(128));
  EXPECT_TRUE(log.contains("set_bitrate ret: "));
  // The refused rate of 128 is not taken over: the encoder goes on with the rate it had before.
  EXPECT_EQ(before, hu::qvrcodec::stats().bitrate);
  EXPECT_EQ(0, rec.stop_record());
}

// A replacement picture of known colour, recorded from a planar and a
// semi-planar camera and decoded with libavcodec, is the picture on every
// plane.
TEST_F(RecordTest, ReplacementPictureIsRecordedAsGivenOnEveryCameraFormat) {
  struct Case {
    const char* format;
    int codec, w, h;
    AVCodecID id;
  } cases[] = {
      {"yuv420p", VCALL_CODEC_AVC, 320, 240, AV_CODEC_ID_H264},
      {"yuv420sp", VCALL_CODEC_AVC, 320, 240, AV_CODEC_ID_H264},
      {"yuv420sp", VCALL_CODEC_H263, 176, 144, AV_CODEC_ID_H263},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.format) + " " + std::to_string(k.codec));
    hu::camsim::Config c;
    c.frameRates = "1,15,30";
    c.frameFormat = k.format;
    c.silent = true;  // frames come from inject(): every one is replaced
    hu::camsim::configure(c);
    const size_t luma = static_cast<size_t>(k.w) * k.h, q = luma / 4;
    // A luma ramp in a reddish colour: U and V far apart, so swapped or
    // missing chroma shows.
    std::vector<uint8_t> still(luma + 2 * q);
    // The ramp stays within one byte: it starts at 60 and ends at 60 + 99 + 39 = 198 in the bottom
    // right corner, for both picture sizes used here.
    for (int y = 0; y < k.h; y++)
      for (int x = 0; x < k.w; x++) still[static_cast<size_t>(y) * k.w + x] = static_cast<uint8_t>(60 + x * 100 / k.w + y * 40 / k.h);
    std::fill(still.begin() + luma, still.begin() + luma + q, 90);
    std::fill(still.begin() + luma + q, still.end(), 200);

    Collector cb;
    RecordMain rec(&cb);
    // Gone before the record: a failed check still stops it in real time.
    hu::VirtualClock clock;
    ASSERT_EQ(0, rec.set_Surface(surface_));
    ASSERT_EQ(0, rec.configure_record(k.codec, k.w, k.h, 1024, 15, 1, 0, String16("t")));
    ASSERT_EQ(0, rec.start_record());
    // The replacement is turned on before the first frame is injected, so no picture of the camera
    // itself gets into the stream.
    ASSERT_EQ(0, rec.replace_YUV420p_Frame(still.data(), static_cast<int>(still.size()), true));
    const size_t n = 6;
    for (size_t i = 0; i < n; i++) {
      // Each frame is awaited before the next is injected, so they pass through one at a time and
      // six injected frames give six encoded ones.
      ASSERT_TRUE(hu::camsim::inject(hu_clock_monotonic_ns()));
      ASSERT_TRUE(cb.waitFrames(i + 1));
    }
    // The sender waits for the next frame: its read limit ends the loop, so
    // the stop does not wait for it.
    ASSERT_TRUE(clock.wait_sleepers(1));
    clock.advance_ms(3000);
    ASSERT_TRUE(waitFor([&] { return !rec.senderRunning(); }));
    EXPECT_EQ(0, rec.stop_record());
    auto pictures = decodeAll(k.id, cb.all(), k.w, k.h);
    ASSERT_EQ(n, pictures.size());
    for (size_t i = 0; i < n; i++) {
      SCOPED_TRACE(i);
      // The size is asserted before the planes are read, because decodeAll gives an empty picture
      // for an unexpected layout. Swapped chroma planes would differ by 110 at each sample, about
      // 7 dB, far below the 35 asked for.
      ASSERT_EQ(still.size(), pictures[i].size());
      const uint8_t* p = pictures[i].data();
      EXPECT_GE(vcalltest::psnr(still.data(), p, luma), 35.0);
      EXPECT_GE(vcalltest::psnr(still.data() + luma, p + luma, q), 35.0);
      EXPECT_GE(vcalltest::psnr(still.data() + luma + q, p + luma + q, q), 35.0);
    }
  }
}

}  // namespace
