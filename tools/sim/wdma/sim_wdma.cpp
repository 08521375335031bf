// Simulated "/dev/wdma".
#include "sim_wdma.h"

#include <hu/clock.h>
#include <hu/devfile.h>
#include <physmem.h>
#include <sim_tmem.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Simulates a capture device as a set of device-file callbacks over one shared state. A request
// either reports the display size or draws a numbered test picture straight into physical memory,
// stamping the number into its luma as black and white blocks. The number and draw time go into a
// ring, so a test can read the counter from a decoded picture and look up when that picture was
// drawn. Installing comes first, as it resets the state and registers the callbacks.
constexpr const char* kPath = "/dev/wdma";

struct State {
  std::mutex lock;
  int32_t width = 1920, height = 1080;
  std::atomic<uint32_t> frames{0};
  // Draw times of the recent pictures, by number modulo the size.
  std::atomic<int64_t> drawn_ns[4096];
  // Tells which picture owns a slot: picture 4096 reuses slot 0, after which a lookup of picture 0
  // gives -1.
  std::atomic<uint32_t> drawn_no[4096];
};
State& st() {
  static State s;
  return s;
}

constexpr int kBlock = 64, kBits = 16;

void draw(uint8_t* y, uint8_t* cb, uint8_t* cr, int w, int h, uint32_t n) {
  // Each row is the same ramp shifted by one: copied from one ramp, as a
  // pixel-wise loop costs the sanitizer builds much of a test's time.
  static thread_local std::vector<uint8_t> ramp;
  // The row offset is at most 127, so w + 128 bytes cover any row. The ramp repeats every 128
  // bytes, so the wrapped offset leaves no jump.
  if (ramp.size() < (size_t)w + 128) {
    ramp.resize((size_t)w + 128);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = (uint8_t)(40 + (i & 127));
  }
  for (int r = 0; r < h; r++) memcpy(y + (size_t)r * w, ramp.data() + ((r + (int)n * 8) & 127), (size_t)w);
  for (int b = 0; b < kBits && (b + 1) * kBlock <= w && kBlock <= h; b++) {
    // Highest bit first: n = 5 gives 13 black blocks, then white, black, white.
    uint8_t v = (n >> (kBits - 1 - b)) & 1 ? 235 : 16;
    for (int r = 0; r < kBlock; r++) memset(y + (size_t)r * w + (size_t)b * kBlock, v, kBlock);
  }
  memset(cb, 128, (size_t)(w / 2) * (h / 2));
  memset(cr, 128, (size_t)(w / 2) * (h / 2));
}

void* dev_open(void*, const char*, int, int) { return &st(); }
int dev_close(void*) { return 0; }

int dev_ioctl(void*, unsigned long req, void* arg) {
  if (req != SIM_WDMA_CAPTURE || !arg) {
    errno = EINVAL;
    return -1;
  }
  auto* w = static_cast<uint32_t*>(arg);
  State& s = st();
  int32_t dw, dh;
  {
    // Copies the size as a consistent pair; drawing runs without the lock.
    std::lock_guard<std::mutex> g(s.lock);
    dw = s.width;
    dh = s.height;
  }
  if (w[5] == 0) {
    w[0] = (uint32_t)dw;
    w[1] = (uint32_t)dh;
    return 0;
  }
  uint32_t tw = w[2], th = w[3], phys = w[5];
  // Even sides make each chroma plane exactly a quarter of the luma: 1920 x 1080 gives 2073600 and
  // 518400 bytes.
  if (tw < 16 || th < 16 || tw > 4096 || th > 4096 || (tw & 1) || (th & 1)) {
    errno = EINVAL;
    return -1;
  }
  uint32_t ysize = tw * th, csize = ysize / 4;
  auto* y = static_cast<uint8_t*>(pmap_phys(phys, ysize + 2 * csize));
  if (!y) {
    errno = EFAULT;
    return -1;
  }
  // Taken only after the checks and the mapping, so a failed request uses up no number.
  uint32_t n = s.frames.fetch_add(1);
  draw(y, y + ysize, y + ysize + csize, (int)tw, (int)th, n);
  // Stored before the number, which the lookup checks first.
  s.drawn_ns[n % 4096] = hu_clock_monotonic_ns();
  s.drawn_no[n % 4096] = n;
  w[6] = phys + ysize;
  w[7] = phys + ysize + csize;
  return 0;
}

const hu_dev_ops kOps = {dev_open, dev_close, nullptr, nullptr, dev_ioctl, nullptr, nullptr, nullptr};

}  // namespace

extern "C" {

int sim_wdma_install(void) {
  State& s = st();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.width = 1920;
    s.height = 1080;
  }
  s.frames = 0;
  hu_dev_fail_request(kPath, SIM_WDMA_CAPTURE, 0, 0);
  if (hu_dev_register(kPath, &kOps, &s) != 0) return -1;
  hu_dev_plug(kPath);
  return sim_tmem_install();
}

void sim_wdma_uninstall(void) { hu_dev_unregister(kPath); }

void sim_wdma_set_display(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> g(st().lock);
  st().width = width;
  st().height = height;
}

void sim_wdma_set_missing(int missing) {
  if (missing) hu_dev_unplug(kPath);
  else hu_dev_plug(kPath);
}

uint32_t sim_wdma_frames(void) { return st().frames.load(); }

int64_t sim_wdma_frame_time_ns(uint32_t n) {
  State& s = st();
  if (n >= s.frames.load() || s.drawn_no[n % 4096].load() != n) return -1;
  return s.drawn_ns[n % 4096].load();
}

// Returns the low 16 bits of the picture number: picture 65537 reads as 1.
int32_t sim_wdma_read_counter(const uint8_t* luma, int32_t width, int32_t stride) {
  if (!luma || width < kBits * kBlock) return -1;
  int32_t n = 0;
  for (int b = 0; b < kBits; b++) {
    // Middle of the block, clear of coding artefacts at its edges.
    int sum = 0;
    for (int r = 24; r < 40; r++)
      for (int c = 24; c < 40; c++) sum += luma[(size_t)r * stride + (size_t)b * kBlock + c];
    int avg = sum / 256;
    if (avg > 170) n = (n << 1) | 1;
    else if (avg < 80) n <<= 1;
    else return -1;
  }
  return n;
}

}  // extern "C"
