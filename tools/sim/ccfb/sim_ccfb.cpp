/*
 * Simulates the caption frame-buffer's driver in memory: requests it knows go into a transcript,
 * and an update can also turn the shown buffer into a PNG. Opens, mappings and ioctls arrive
 * through the function table registered on the device-file seam, while callers read the results
 * back through the C functions. An update writes an image only when a folder is set and a region
 * has come since the last clear. One mutex guards this shared state.
 */
#include "sim_ccfb.h"

#include <hu/devfile.h>
#include <husim/record.h>
#include <png.h>
#include <physmem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

std::mutex g_mu;
hu::sim::Record<sim_ccfb_request> g_log;
std::string g_pngDir, g_lastPng;
uint32_t g_region[13];
bool g_haveRegion;
int g_pngCount;

// The caller holds g_mu and passes at most 13 words; those not given stay zero.
void Record(unsigned long req, const uint32_t* words, size_t n) {
  sim_ccfb_request r{};
  r.req = req;
  if (words) memcpy(r.words, words, n * sizeof(uint32_t));
  g_log.add(r);
}

int Ioctl(void*, unsigned long req, void* arg) {
  std::lock_guard<std::mutex> lk(g_mu);
  switch (req) {
    case SIM_CCFB_SET_REGION:
      if (!arg) return errno = EFAULT, -1;
      memcpy(g_region, arg, sizeof(g_region));
      g_haveRegion = true;
      Record(req, g_region, 13);
      return 0;
    case SIM_CCFB_UPDATE: {
      if (!arg) return errno = EFAULT, -1;
      uint32_t phys;
      memcpy(&phys, arg, sizeof(phys));
      Record(req, &phys, 1);
      if (!g_pngDir.empty() && g_haveRegion) {
        uint32_t w = g_region[4], h = g_region[5], pitch = g_region[7];
        // The pitch counts pixels of 2 bytes, so 720x480 at pitch 736 maps 736 * 480 * 2 = 706560
        // bytes. An empty region or a pitch below the width gives no image, yet the update still
        // succeeds.
        const void* px = w && h && pitch >= w ? pmap_phys(phys, pitch * h * 2) : nullptr;
        if (px) {
          char name[32];
          snprintf(name, sizeof(name), "ccfb-%04d.png", ++g_pngCount);
          std::string path = g_pngDir + "/" + name;
          if (sim_ccfb_write_png(path.c_str(), static_cast<const uint16_t*>(px), w, h, pitch) == 0)
            g_lastPng = path;
        }
      }
      return 0;
    }
    case SIM_CCFB_ENABLE:
    case SIM_CCFB_DISABLE:
      Record(req, nullptr, 0);
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

hu_dev_ops MakeOps() {
  hu_dev_ops ops{};
  ops.open = [](void*, const char*, int, int) -> void* {
    // Opens share this address as their non-null handle, so close has nothing to free.
    static int token;
    return &token;
  };
  ops.close = [](void*) { return 0; };
  ops.ioctl = Ioctl;
  ops.mmap = [](void*, void* addr, size_t len, int prot, int flags, off_t off) -> void* {
    // Physical addresses are 32 bits here; a larger offset would be cut by the cast below.
    if (off < 0 || off > (off_t)UINT32_MAX) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return pmap_mmap(addr, len, prot, flags, (uint32_t)off);
  };
  ops.munmap = [](void*, void* addr, size_t len) { return munmap(addr, len); };
  return ops;
}

hu_dev_ops g_ops = MakeOps();

}  // namespace

extern "C" {

int sim_ccfb_install(void) {
  // Cleared before registering, so a request that comes right after is kept.
  sim_ccfb_clear();
  return hu_dev_register("/dev/ccfb", &g_ops, nullptr);
}

void sim_ccfb_uninstall(void) { hu_dev_unregister("/dev/ccfb"); }

void sim_ccfb_set_png_dir(const char* dir) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_pngDir = dir ? dir : "";
}

const char* sim_ccfb_last_png(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  static std::string copy;
  // The copy keeps the returned text unchanged by later updates, until the next call here.
  copy = g_lastPng;
  return copy.c_str();
}

size_t sim_ccfb_requests(sim_ccfb_request* out, size_t max) {
  std::lock_guard<std::mutex> lk(g_mu);
  // With max 0 nothing is copied and out may be null, which just asks for the count.
  for (size_t i = 0; i < max && i < g_log.size(); i++) out[i] = g_log[i];
  return g_log.size();
}

void sim_ccfb_clear(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_log.clear();
  g_lastPng.clear();
  g_haveRegion = false;
  g_pngCount = 0;
}

int sim_ccfb_write_png(const char* path, const uint16_t* pixels, uint32_t width, uint32_t height,
                       uint32_t pitch) {
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return -1;
  }
  // Built before setjmp, so a libpng error jumps back to where the row exists and it is still
  // freed.
  std::vector<png_byte> row(width * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return -1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; y++) {
    const uint16_t* src = pixels + (size_t)y * pitch;
    for (uint32_t x = 0; x < width; x++) {
      uint16_t p = src[x];
      uint8_t r = (uint8_t)((p >> 11) & 0x1F), g = (uint8_t)((p >> 5) & 0x3F), b = (uint8_t)(p & 0x1F);
      // The top bits are repeated below to fill 8 bits: red 31 gives 248 | 7 = 255, red 16 gives
      // 128 | 4 = 132.
      row[x * 3] = (png_byte)((r << 3) | (r >> 2));
      row[x * 3 + 1] = (png_byte)((g << 2) | (g >> 4));
      row[x * 3 + 2] = (png_byte)((b << 3) | (b >> 2));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only now, so a failed close counts as a failed write.
  return fclose(f) == 0 ? 0 : -1;
}

}  // extern "C"
