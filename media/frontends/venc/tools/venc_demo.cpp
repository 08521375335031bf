// The bench's stand-in for the Wi-Fi Display transcoder: loads
// libvencdirect by name, encodes a moving pattern on the simulated encoder
// driver and writes the H.264 stream (header first) to a file.
//   venc-demo OUT.h264 [SECONDS] [WIDTH HEIGHT]
#include <dlfcn.h>

#include <hu/pathroot.h>
#include <hu/usage.h>
#include <physmem.h>
#include <sim_vpuenc.h>
#include <venc_direct.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fills a planar 4:2:0 frame of w x h x 3/2 bytes: luma is a column sine times a row cosine, u
// changes only by row and v only by column. Luma stays within 38 to 218 and chroma within 58 to
// 198, so the casts to uint8_t never wrap. Both sides must be even for the chroma planes to fill
// their quarter sizes.
void pattern(uint8_t* p, int w, int h, int t) {
  uint8_t* u = p + (size_t)w * h;
  uint8_t* v = u + (size_t)w * h / 4;
  // Separable: a few thousand sines per frame, not a million.
  std::vector<double> sx((size_t)w), cy((size_t)h);
  for (int c = 0; c < w; c++) sx[(size_t)c] = 90 * std::sin((c + 6.0 * t) / 45.0);
  for (int r = 0; r < h; r++) cy[(size_t)r] = std::cos((r - 2.0 * t) / 37.0);
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) p[(size_t)r * w + c] = (uint8_t)(128 + sx[(size_t)c] * cy[(size_t)r]);
  std::vector<uint8_t> vrow((size_t)w / 2);
  for (int c = 0; c < w / 2; c++) vrow[(size_t)c] = (uint8_t)(128 + 70 * std::cos((c - 2.0 * t) / 33.0));
  for (int r = 0; r < h / 2; r++) {
    memset(u + (size_t)r * (w / 2), (uint8_t)(128 + 70 * std::sin((r + 3.0 * t) / 29.0)), (size_t)w / 2);
    memcpy(v + (size_t)r * (w / 2), vrow.data(), (size_t)w / 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: venc-demo OUT.h264 [SECONDS] [WIDTH HEIGHT]\n"
      "Loads libvencdirect by name, encodes SECONDS (1-60, default 3) of a moving\n"
      "pattern of WIDTH x HEIGHT (even, 16-1920 x 16-1088, default 1280 x 720) on the\n"
      "simulated encoder driver of the root HU_ROOT and writes the H.264 stream to\n"
      "OUT.h264.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  // Four entries in argv would be a width without a height.
  if (argc < 2 || argc == 4) return hu_usage_fail(kUsage);
  if (argc > 5) return hu_usage_unexpected(argv[0], argv[5], kUsage);
  long v[3] = {3, 1280, 720};
  for (int i = 2; i < argc; i++) {
    char* end = nullptr;
    v[i - 2] = strtol(argv[i], &end, 10);
    // An empty argument or trailing characters become -1, which the range check below refuses, so
    // bad numbers need no error path of their own.
    if (end == argv[i] || *end) v[i - 2] = -1;
  }
  int seconds = (int)v[0];
  int w = (int)v[1], h = (int)v[2];
  // The ranges are tested on the long values, so a huge number can't pass by being cut down to
  // int.
  if (v[0] < 1 || v[0] > 60 || v[1] < 16 || v[2] < 16 || v[1] > 1920 || v[2] > 1088 || (w & 1) || (h & 1)) {
    fprintf(stderr, "venc-demo: bad arguments\n");
    return hu_usage_fail(kUsage);
  }
  {
    const std::string out = argv[1];
    const std::string folder = out.find('/') == std::string::npos ? "." : out.substr(0, out.rfind('/') + 1);
    if (hu_usage_need_folder(argv[0], folder.c_str())) return 1;
  }
  if (simvpuenc::install() != 0) {
    fprintf(stderr, "venc-demo: simulated driver not installed\n");
    return 1;
  }
  void* lib = dlopen("libvencdirect.so", RTLD_LAZY);
  if (!lib) {  // not on the library path: beside this program's build
    char exe[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = 0;
      std::string dir(exe);
      dir = dir.substr(0, dir.rfind('/'));
      lib = dlopen((dir + "/../lib/libvencdirect.so").c_str(), RTLD_LAZY);
    }
  }
  if (!lib) {
    fprintf(stderr, "Could not find libvencdirect.so. (%s)\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<int32_t (*)(const VencH264InitParams*)>(dlsym(lib, "QVR_VENC_Init_H264"));
  auto enc = reinterpret_cast<int32_t (*)(const VencH264EncodeInput*, VencH264EncodeOutput*)>(dlsym(lib, "QVR_VENC_Enc"));
  auto close = reinterpret_cast<int32_t (*)()>(dlsym(lib, "QVR_VENC_Close"));
  if (!init || !enc || !close) {
    fprintf(stderr, "Could not find Symbol.\n");
    return 1;
  }
  const int fps = 30;
  VencH264InitParams p{(uintptr_t)w, (uintptr_t)h, 4u << 20, fps, 30, 1};
  if (init(&p) < 0) {
    fprintf(stderr, "QVR VENC Init Fail\n");
    return 1;
  }
  FILE* out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  pmap_t ov{};
  pmap_get_info("overlay1", &ov);
  uint32_t size = (uint32_t)(w * h * 3 / 2);
  int frames = seconds * fps, keys = 0;
  long bytes = 0;
  for (int t = -1; t < frames; t++) {  // the first call returns the header
    // Two page-aligned slots take turns, so a new picture is never drawn over the one just
    // submitted. At 1280x720 a frame of 1382400 bytes takes a slot of 1384448.
    uint32_t phys = ov.base + (uint32_t)((t + 1) % 2) * ((size + 4095) & ~4095u);
    if (t >= 0) pattern(static_cast<uint8_t*>(pmap_phys(phys, size)), w, h, t);
    // The input record carries the address of this array of physical plane addresses, so the array
    // has to live until enc returns.
    uintptr_t planes[3] = {phys, phys + (uintptr_t)w * h, phys + (uintptr_t)w * h * 5 / 4};
    VencH264EncodeInput in{};
    in.frame = reinterpret_cast<uintptr_t>(planes);
    // With the default 3 seconds there are 90 frames and the request comes at t = 45. The header
    // call at t = -1 never matches.
    in.key_request = t == frames / 2;  // one request from the sink
    VencH264EncodeOutput o{};
    if (enc(&in, &o) < 0) {
      fprintf(stderr, "H264 Encoder Enc error.\n");
      continue;
    }
    // A non-zero header_len marks the answer as the header; otherwise the bytes at o.addr are a
    // picture of pic_len bytes.
    uintptr_t len = o.header_len ? o.header_len : o.pic_len;
    fwrite(reinterpret_cast<const void*>(o.addr), 1, len, out);
    bytes += (long)len;
    if (t >= 0 && o.type == 0) keys++;
  }
  fclose(out);
  close();
  // Read after the close but before the uninstall, while the simulated driver is still in place.
  simvpuenc::Stats st = simvpuenc::stats();
  printf("venc-demo: %d frames %dx%d, %d key frames, %ld bytes, simulator encoder %.1f ms\n", frames, w, h, keys,
         bytes, (double)st.encode_ns / 1e6);
  simvpuenc::uninstall();
  return 0;
}
