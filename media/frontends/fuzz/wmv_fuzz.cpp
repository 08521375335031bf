// The WMV7/8 decoder front end as a player drives it: init from the
// container's figures and codec data, one frame per decode, delete. Input:
// the four-character code (0 "WMV1", 1 "WMV2", 2 "wmv2", 3 one it does not
// decode), width - 1, height - 1, the codec data's length and bytes, then
// frames, each a 16-bit big-endian length and its bytes.
// Seeds: ffmpeg's wmv1 and wmv2 encoders over a few test-pattern frames
// (48x32, 64x48 and an odd 34x18), the AVI's frames and codec data.
#include <dec_records.h>
#include <mediahost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "wmv fuzz: %s\n", what);
  abort();
}

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return (uint32_t)(uint8_t)a | (uint32_t)(uint8_t)b << 8 | (uint32_t)(uint8_t)c << 16 |
         (uint32_t)(uint8_t)d << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static mediahost::Host* host = new mediahost::Host;
  media_host_record h = host->common();
  static const uint32_t kCodes[4] = {fourcc('W', 'M', 'V', '1'), fourcc('W', 'M', 'V', '2'),
                                     fourcc('w', 'm', 'v', '2'), fourcc('W', 'M', 'V', '3')};
  wmv_init_record init{};
  init.mem = {h.alloc, h.free, h.copy, h.fill, h.realloc, h.move};
  init.fourcc = kCodes[data[0] & 3];
  init.width = (uintptr_t)data[1] + 1;
  init.height = (uintptr_t)data[2] + 1;
  size_t at = 4, extra_len = data[3];
  if (extra_len > size - at) extra_len = size - at;
  std::vector<uint8_t> extra(data + at, data + at + extra_len);
  at += extra_len;
  init.extra = extra.empty() ? nullptr : extra.data();
  init.extra_size = extra.size();
  void* dec = nullptr;
  int32_t r = QVR_WMV78_DEC(0, &dec, &init, nullptr);
  if (r != 0) {
    if (dec != nullptr) fail("a refused init left a decoder");
    if (host->live_blocks() != 0) fail("blocks left after a refused init");
    return 0;
  }
  std::vector<uint8_t> frame;
  for (int i = 0; i < 200 && at + 2 <= size; i++) {
    size_t n = (size_t)data[at] << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    frame.assign(data + at, data + at + n);  // exact size
    at += n;
    media_packet_in in{frame.empty() ? nullptr : frame.data(), frame.size()};
    uintptr_t planes[3] = {};
    wmv_decode_out out{planes, 0, 0};
    r = QVR_WMV78_DEC(2, &dec, &in, &out);
    if ((r == 0) != (out.status == 1)) fail("status and answer differ");
    if (r == 0) {
      if (!planes[0] || !planes[1] || !planes[2]) fail("a decoded frame without planes");
      // Every plane of the picture is readable at the container's size.
      size_t w = init.width, hh = init.height;
      volatile uint8_t sum = 0;
      const auto* y = reinterpret_cast<const uint8_t*>(planes[0]);
      for (size_t k = 0; k < w * hh; k++) sum = sum + y[k];
      for (int p = 1; p < 3; p++) {
        const auto* c = reinterpret_cast<const uint8_t*>(planes[p]);
        for (size_t k = 0; k < (w / 2) * (hh / 2); k++) sum = sum + c[k];
      }
    }
  }
  if (QVR_WMV78_DEC(4, &dec, nullptr, nullptr) != 0 || dec != nullptr) fail("delete");
  if (host->live_blocks() != 0) fail("blocks left after delete");
  return 0;
}
