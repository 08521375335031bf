#pragma once
// A root with the simulated VPU encoder driver, "/dev/tmem" and a log
// capture; frames are written into the "overlay1" region of the simulated
// physical memory (where the display capture puts them).
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <physmem.h>
#include <sim_tmem.h>
#include <sim_vpuenc.h>
#include <venc_direct.h>
#include <venc_vpu.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace venctest {

// Synthetic moving picture: three different smooth planes, so swapped or
// shifted planes show in the decoded picture.
inline void pattern(uint8_t* dst, int w, int h, int t) {
  uint8_t* y = dst;
  uint8_t* u = dst + (size_t)w * h;
  uint8_t* v = u + (size_t)w * h / 4;
  // Separable: a few thousand sines per frame, not a million.
  std::vector<double> sx((size_t)w), cy((size_t)h);
  for (int c = 0; c < w; c++) sx[(size_t)c] = 90 * std::sin((c + 6.0 * t) / 45.0);
  for (int r = 0; r < h; r++) cy[(size_t)r] = std::cos((r - 2.0 * t) / 37.0);
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) y[(size_t)r * w + c] = (uint8_t)(128 + sx[(size_t)c] * cy[(size_t)r]);
  std::vector<uint8_t> vrow((size_t)w / 2);
  for (int c = 0; c < w / 2; c++) vrow[(size_t)c] = (uint8_t)(128 + 70 * std::cos((c - 2.0 * t) / 33.0));
  for (int r = 0; r < h / 2; r++) {
    memset(u + (size_t)r * (w / 2), (uint8_t)(128 + 70 * std::sin((r + 3.0 * t) / 29.0)), (size_t)w / 2);
    memcpy(v + (size_t)r * (w / 2), vrow.data(), (size_t)w / 2);
  }
}

inline int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Moves the virtual clock whenever a thread waits in the seam, so ten
// 10-second poll time-outs pass in milliseconds.
class ClockPump {
 public:
  ClockPump() : t_([this] {
      while (!stop_) {
        if (hu_clock_wait_sleepers(1, 20) == 0) clock_.advance_ms(10000);
      }
    }) {}
  ~ClockPump() {
    stop_ = true;
    t_.join();
  }

 private:
  hu::VirtualClock clock_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

class VencTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(simvpuenc::install(), 0); }
  void TearDown() override {
    ENCODER_CLOSE();
    venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
    simvpuenc::uninstall();
    sim_tmem_uninstall();
  }

  // A frame at a physical address of "overlay1" (slot n).
  uintptr_t put_frame(int w, int h, int t, int slot = 0) {
    pmap_t r{};
    pmap_get_info("overlay1", &r);
    uint32_t size = (uint32_t)w * h * 3 / 2;
    uint32_t phys = r.base + (uint32_t)slot * ((size + 4095) & ~4095u);
    auto* p = static_cast<uint8_t*>(pmap_phys(phys, size));
    if (!p) return 0;
    pattern(p, w, h, t);
    return phys;
  }

  static std::vector<uintptr_t> last_block(unsigned long req) {
    auto c = simvpuenc::commands();
    for (auto it = c.rbegin(); it != c.rend(); ++it)
      if (it->req == req) return it->sent;
    return {};
  }
  static size_t count_commands(unsigned long req) {
    size_t n = 0;
    for (auto& c : simvpuenc::commands()) n += c.req == req;
    return n;
  }
  static std::vector<simvpuenc::Call> allocs() {
    std::vector<simvpuenc::Call> out;
    for (auto& c : simvpuenc::calls())
      if (c.device == 0 && c.req == simvpuenc::kAlloc) out.push_back(c);
    return out;
  }

  hu::test::TempRoot root;
  hu::LogCapture logs;
};

}  // namespace venctest
