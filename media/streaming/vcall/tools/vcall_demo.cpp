// Acts as the video-call application on the host: records from the
// simulated camera, plays the encoded frames back onto a surface, and
// keeps one still capture.
//   vcall-demo OUTDIR [FRAMES]
#include <vcallif/VideoCall.h>

#include <hardware/hardware.h>
#include <hu/camerasim.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <qvromxcodec.h>
#include <sim_tmem.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace android;

namespace {
// Gathers encoded frames from the recorder's callback and wakes the waiting main. Main blocks on
// cv until enough have arrived, stops the recorder, then copies the list under m. That one copy
// supplies both the call.h264 file, where the frames are simply joined end to end, and the packets
// fed to playback.
struct Frames : EncodedFrameCallBack {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  // The bytes are copied, so a stored frame doesn't depend on the caller's buffer after the
  // return. The third argument is dropped, which is why playback has to make up its own times.
  void onEncodedFrame(const uint8_t* data, int length, int64_t) override {
    std::lock_guard<std::mutex> l(m);
    frames.emplace_back(data, data + length);
    cv.notify_all();
  }
};
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: vcall-demo OUTDIR [FRAMES]\n"
      "Acts as the video-call application in the root HU_ROOT: records FRAMES (1-1000,\n"
      "default 30) from the simulated camera into OUTDIR/call.h264 (OUTDIR an existing\n"
      "folder), plays them back onto a surface and keeps one still capture.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  if (argc < 2) return hu_usage_fail(kUsage);
  if (argc > 3) return hu_usage_unexpected(argv[0], argv[3], kUsage);
  char* end = nullptr;
  const long frames_wanted = argc > 2 ? strtol(argv[2], &end, 10) : 30;
  // The end pointer catches what strtol lets through: "12x" stops at the x, and an empty argument
  // leaves end at its start. A number too large for long comes back as LONG_MAX and fails the
  // upper bound.
  if (argc > 2 && (end == argv[2] || *end || frames_wanted < 1 || frames_wanted > 1000)) {
    fprintf(stderr, "vcall-demo: FRAMES '%s' is not 1-1000\n", argv[2]);
    return 2;
  }
  if (hu_usage_need_folder(argv[0], argv[1])) return 1;
  const std::string out = argv[1];
  const size_t want = static_cast<size_t>(frames_wanted);
  if (sim_tmem_install() != 0) {
    fprintf(stderr, "no simulated /dev/tmem\n");
    return 1;
  }
  hu_mkdirs(HU_HAL_MODULE_DIR, 0755);
  std::string mod = hu::path(HU_HAL_MODULE_DIR "/gralloc.qvr741x.so");
  // The link is made only when nothing readable is there, since symlink fails on an existing name
  // and a second run in the same root would stop here.
  if (access(mod.c_str(), R_OK) != 0 && symlink(GRALLOC_MODULE_LIB, mod.c_str()) != 0) {
    fprintf(stderr, "cannot install the allocator module\n");
    return 1;
  }

  // Declared outside the recording block so that it outlives rec, which is given its address.
  Frames cb;
  // Planar 4:2:0 takes one and a half bytes per pixel: 307200 for luma plus two chroma planes of
  // 76800, 460800 in all.
  std::vector<uint8_t> still(640 * 480 * 3 / 2);
  int captured;
  {
    RecordMain rec(&cb);
    sp<IGraphicBufferProducer> cameraSurface = new IGraphicBufferProducer("camera-preview");
    if (rec.set_Surface(cameraSurface) != 0 ||
        rec.configure_record(VCALL_CODEC_AVC, 640, 480, 512, 15, 1, 1, String16("com.bench.vcall")) != 0 ||
        rec.start_record() != 0) {
      fprintf(stderr, "record could not start\n");
      return 1;
    }
    uint8_t w, h;
    // Taken while recording runs; a failure is only remembered here, so the recording and playback
    // still go ahead.
    captured = rec.camera()->get_YUV420p_Frame(still.data(), static_cast<int>(still.size()), &w, &h);
    std::unique_lock<std::mutex> l(cb.m);
    // The predicate is tested under the lock before sleeping, so frames that arrived during the
    // still capture count.
    bool ok = cb.cv.wait_for(l, std::chrono::seconds(60), [&] { return cb.frames.size() >= want; });
    // Released before stopping, because a callback still delivering a frame needs this mutex to
    // finish.
    l.unlock();
    rec.stop_record();
    if (!ok) {
      fprintf(stderr, "camera delivered too few frames\n");
      return 1;
    }
  }
  std::vector<std::vector<uint8_t>> frames;
  {
    std::lock_guard<std::mutex> l(cb.m);
    // May hold more than want frames, as delivery goes on until the stop; all of them are written
    // and played.
    frames = cb.frames;
  }
  size_t bytes = 0;
  {
    std::ofstream f(out + "/call.h264", std::ios::binary);
    for (auto& fr : frames) {
      f.write(reinterpret_cast<const char*>(fr.data()), static_cast<std::streamsize>(fr.size()));
      bytes += fr.size();
    }
    f.close();
    // Tested after close, so that an error in flushing buffered bytes is seen too.
    if (!f) {
      fprintf(stderr, "vcall-demo: cannot write %s/call.h264\n", out.c_str());
      return 1;
    }
  }
  printf("recorded %zu frames (%zu bytes) from the camera at 640x480\n", frames.size(), bytes);
  if (captured == 0) {
    std::ofstream f(out + "/still-640x480.yuv", std::ios::binary);
    f.write(reinterpret_cast<const char*>(still.data()), static_cast<std::streamsize>(still.size()));
    f.close();
    if (!f) {
      fprintf(stderr, "vcall-demo: cannot write %s/still-640x480.yuv\n", out.c_str());
      return 1;
    }
    printf("still capture written: still-640x480.yuv\n");
  } else {
    printf("still capture failed\n");
  }

  PlaybackMain play;
  sp<IGraphicBufferProducer> video = new IGraphicBufferProducer("far-end");
  if (play.set_Surface(video, 1) != 0 || play.configure_playback(VCALL_CODEC_AVC, 640, 480) != 0 ||
      play.start_playback() != 0) {
    fprintf(stderr, "playback could not start\n");
    return 1;
  }
  for (size_t i = 0; i < frames.size(); i++)
    play.receivedPacket(frames[i].data(), static_cast<int>(frames[i].size()), static_cast<int64_t>(i) * 66);
  // A timeout doesn't end the run: the figures below are still printed and the result only decides
  // the exit status.
  bool shown = video->window()->waitForPictures(frames.size(), 60000);
  play.stop_playback();
  auto queued = video->queued();
  printf("played back %zu pictures on the surface, last at %lld ms\n", queued.size(),
         queued.empty() ? 0LL : static_cast<long long>(queued.back().timestampNs / 1000000));
  auto st = hu::camsim::stats();
  printf("camera: %d frames delivered, %d returned, %d dropped\n", st.delivered, st.released, st.dropped);
  return shown && captured == 0 ? 0 : 1;
}
