#pragma once
// A sandbox with the video call's simulated platform: reserved memory, the
// allocator module, camera, codecs and OMX service in their default state.
#include <gui/IGraphicBufferProducer.h>
#include <hardware/hardware.h>
#include <hu/camerasim.h>
#include <hu/omxhooks.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <qvromxcodec.h>
#include <sim_tmem.h>
#include <ump.h>
#include <vcallif/VideoCall.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vcalltest {

struct Env {
  hu::test::TempRoot root;
  Env() {
    sim_tmem_install();
    ump_sim_reset();
    hu_mkdirs(HU_HAL_MODULE_DIR, 0755);
    (void)!symlink(GRALLOC_MODULE_LIB, hu::path(HU_HAL_MODULE_DIR "/gralloc.qvr741x.so").c_str());
    hu::camsim::configure({});
    hu::camsim::resetStats();
    hu::qvrcodec::setKnobs({});
    hu::qvrcodec::resetStats();
    hu::omx::setConnectError(0);
    hu::omx::clearCalls();
  }
  ~Env() {
    hu::omx::setConnectError(0);
    hu::qvrcodec::setKnobs({});
    sim_tmem_uninstall();
  }
};

// Polls pred until it holds or timeoutMs of real time passed.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Peak signal-to-noise ratio of two byte planes, in dB (99 when equal).
inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) {
    double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// NAL unit types of an Annex-B access unit.
inline std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); i++)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1f);
  return types;
}

// The encoded frames a record hands its callback.
struct Collector : android::EncodedFrameCallBack {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  void onEncodedFrame(const uint8_t* data, int length, int64_t) override {
    std::lock_guard<std::mutex> l(m);
    frames.emplace_back(data, data + length);
    cv.notify_all();
  }
  bool waitFrames(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return frames.size() >= n; });
  }
};

}  // namespace vcalltest
